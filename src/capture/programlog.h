// Meridex's file log (the Qt message log of a job run) and the crash-dump callback.
#pragma once

#include <QString>
#include <QtGlobal>

// Opens "<application data folder>/<dirName>/<fileName>" for appending and routes every Qt
// message there. When the folder or the file cannot be made, Qt's default output stays.
void initLog(const QString& dirName, const QString& fileName);

// Qt's message handler once initLog has opened the file: one time-stamped, tagged line per
// message; moves on to a new time-stamped file once the current one passes 2 MiB.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// Why a run failed, for the one line its exit leaves on standard error: the first critical
// message of the run (the log's own words: the job parser's or a job's refusal comes before the
// entry point's summary of it), or else the first "error;" line's text. Any thread.
// keepFailureReasons, called first in main, remembers critical messages also where no file log
// is opened (the offset mode), passing them on to Qt's own output.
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
