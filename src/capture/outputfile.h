// A job's output file is written under a temporary name in its own folder and renamed into place
// only when complete: a failed or cut-off write never leaves a partial file, and never costs the
// file that was at the path before.
#pragma once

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
  // rename (see Interruption::finishUnlessInterrupted). A regular file it replaces passes on its
  // permission bits.
  bool commit();

 private:
  QString target_;
  QString temporary_;
  bool committed_ = false;
};

// Why the file system cannot take `target` as an output, told before any work: a last name longer
// than its folder's file system takes, or a path, the target's or that of the temporary file
// beside it, longer than a path may be. Empty when it can.
QString outputNameRefusal(const QString& target);

// True when both paths name the same existing file (the same inode, whatever the spelling).
bool sameExistingFile(const QString& a, const QString& b);
