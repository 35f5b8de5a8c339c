// Meridex's file log (the Qt message log of a job run) and the crash-dump callback.
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// The folder of the program's own data, its file log and its crash dumps: "<data home>/<application
// name>" (the organisation's name before it when one is set). Empty when no home is known: the
// program then keeps neither.
QString applicationDataFolder();
// The data home for the given values of XDG_DATA_HOME and HOME (empty when unset) and the account
// of `uid`: XDG_DATA_HOME when it is an absolute path (the XDG rules ignore a relative one), else
// "<home>/.local/share". The home is HOME when it is an absolute path, else the account's home in
// the password database (a service or a cron job may run without HOME); empty when that has none.
// An absolute XDG_DATA_HOME or home that is the root folder ("/", also "//" or "/."), or whose
// name Qt's file functions cannot give back byte for byte (one that is not UTF-8, such as a
// Latin-1 name: Qt 5 reads file names as UTF-8 in the C and UTF-8 locales and in Latin-1 ones
// alike), counts as no data home at all.
QString dataHomeFor(const QByteArray& xdgDataHome, const QByteArray& home, uid_t uid);

// Opens "<application data folder>/<dirName>/<fileName>" for appending and routes every Qt
// message there. When no such folder is known, or the folder or the file cannot be made, Qt's
// default output stays.
void initLog(const QString& dirName, const QString& fileName);

// Qt's message handler once initLog has opened the file: one time-stamped, tagged line per
// message; moves on to a new time-stamped file once the current one passes 2 MiB.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Why a run failed, for the one line its exit leaves on standard error: the first critical
// message of the run (the log's own words: the job parser's or a job's refusal comes before the
// entry point's summary of it), or else the first "error;" line's text. Any thread.
// keepFailureReasons, called first in main, remembers critical messages also where no file log
// is opened (the offset mode), and prints every message there as Qt's own output does, a line on
// standard error, written by the program's line writer.
void keepFailureReasons();
void noteFailureText(const QString& text);
// An interruption by the caller is the reason of the run's failure ("interrupted by signal <N>"),
// whatever was logged before it.
void noteInterruption(int signal);
QString failureReason();
// Writes "meridex: exit status <status>: <reason>" as one line on standard error when status is
// not 0; returns status.
int reportExitStatus(int status);

// Called by the crash handler after it tried to write a dump; prints where the dump went. It runs
// inside a signal handler, so it allocates nothing: `context` is the dump folder as it may be
// printed, cleaned (printable) when the handler was set up; dumpDir itself is never printed.
bool minidumpCB(const char* dumpDir, const char* minidumpId, void* context, bool succeeded);
