// A job's output file is written under a temporary name in its own folder and renamed into place
// only when complete: a failed or cut-off write never leaves a partial file, and never costs the
// file that was at the path before.
#pragma once

#include <sys/types.h>

#include <QString>

class OutputFile {
 public:
  // Creates the temporary file beside `target` under a short name of its own, with the target's
  // suffix so that writers that pick their encoder by suffix pick the same one. isOpen() tells
  // whether that worked.
  explicit OutputFile(const QString& target);
  // Removes the temporary file unless commit() moved it into place.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool isOpen() const { return !temporary_.isEmpty(); }
  // Where the writers write until commit().
  const QString& path() const { return temporary_; }
  const QString& target() const { return target_; }
  // Flushes the written file to disk and renames it over the target; false (and the temporary
  // file removed, the target untouched) when either fails, the target has become something other
  // than a regular file (a symbolic link included), or the process was interrupted before the
  // rename (see Interruption::finishUnlessInterrupted). The file keeps mode 0600 while it is
  // written; here it takes its final mode: a regular file it replaces passes on its permission
  // bits, and a new one gets what the umask of the construction leaves.
  bool commit();

 private:
  QString target_;
  mode_t newFileMode_;
  QString temporary_;
  bool committed_ = false;
};

// Makes `folder` and the folders above it that are missing, for the run to write into (the output's
// folder, the log's). Each one it makes gets what the umask leaves, and its owner's access whatever
// the umask takes: the run writes into it next. True when the folder exists at the end.
bool makeFoldersToWriteIn(const QString& folder);

// Why the file system cannot take `target` as an output, told before any work: a last name longer
// than its folder's file system takes, or a path, the target's or that of the temporary file
// beside it, longer than a path may be. Empty when it can.
QString outputNameRefusal(const QString& target);

// True when both paths name the same existing file (the same inode, whatever the spelling).
bool sameExistingFile(const QString& a, const QString& b);
