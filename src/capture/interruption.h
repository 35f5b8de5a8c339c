// How meridex ends when its caller interrupts it (SIGINT, SIGTERM or SIGHUP): like a failed run,
// with its "error;" line (or, in offset mode, an empty offset), a non-zero status and the status
// line on standard error, leaving no file at the output path and no temporary file beside it. A
// running video export is cancelled and ends through its own failure path, its threads joined; at
// any other time the temporary outputs are removed and the process ends at once. Once a job's
// output has been renamed into place the job has succeeded, and a later interruption changes
// nothing: the outcome is one decision, made with the rename.
//
// Threads: Interruption is made on the main thread before any other thread starts (the signals
// are blocked in the calling thread, so every thread started later inherits the block), and it
// owns the one watcher thread that takes the signals. setCancel, setEnding, createTemporary,
// removeTemporary and finishUnlessInterrupted may be called from any thread; the cancel callback,
// the ending and the exit run on the watcher thread.
//
// A signal the process was started with set to be ignored (a job started under nohup, or in the
// background by a shell without job control) stays ignored: the caller asked that it not end the
// job, so it is neither blocked nor waited for.
#pragma once

#include <signal.h>

#include <QString>
#include <atomic>
#include <functional>
#include <thread>

namespace ksv {

class Interruption {
 public:
  Interruption();
  // Stops and joins the watcher; the signals stay blocked (the process is about to end).
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  // While set, an interruption calls it (once) instead of ending the process; the job then ends
  // through its own failure path. Clearing it waits for a call in progress to return.
  static void setCancel(std::function<void()> cancel);
  // True once an interruption was taken.
  static bool interrupted();

  // What an interruption that ends the process at once prints on standard output, and the status
  // it ends with. Until one is set, a job's: the "error;1006" line and status 10.
  static void setEnding(std::function<int()> ending);

  // The run's temporary files are kept in one registry, which both an interruption and a crash
  // clean up. A file leaves it before its name is let go of (before it is removed, or moved into
  // place): from then on that name may be another's file (another run of the same process id, in
  // another container sharing the folder, makes the same probe name), and no clean-up touches it.
  // The worst a crash or signal at that moment can do is leave the file behind. An entry may also
  // be an empty folder of the run's own, which is removed as a folder.

  // Runs `create`, which makes a file beside an output and returns its path (empty when it made
  // none), with no interruption taken while it runs, and enters the file in the registry. So no
  // signal, whenever it comes, leaves the file behind. Returns what `create` returned, or empty
  // (the file removed again) when the registry has no room for it.
  static QString createTemporary(const std::function<QString()>& create);
  // For tests: called with each file createTemporary made, at once, while no interruption can be
  // taken yet.
  static void setCreatedHook(std::function<void(const QString&)> hook);
  // For tests: called with each file's path once it has left the registry, right before it is
  // removed or moved into place, while no interruption can be taken.
  static void setWithdrawnHook(std::function<void(const QString&)> hook);

  // Takes the file out of the registry, then removes it.
  static void removeTemporary(const QString& path);

  // Removes every file in the registry, so that a crash too leaves nothing beside the output. Made
  // for the crash handler's filter (it is asked before the dump is written, and true lets it be
  // written): it runs inside a signal handler, while any thread may be entering or withdrawing a
  // file, so it only reads fixed buffers, takes no lock, allocates nothing and makes no call but
  // unlink (and rmdir for a folder).
  static bool removeTemporariesAtCrash(void* unused);

  // Runs `finish` (the rename that puts a complete output in place) unless an interruption was
  // taken already, in which case it returns false without calling it. No interruption is taken
  // while it runs; once it returned true, the job counts as done and later interruptions are
  // ignored, since the process is only ending. `temporary`, the file `finish` moves, leaves the
  // registry before `finish` runs, and comes back when it returns false.
  static bool finishUnlessInterrupted(const QString& temporary, const std::function<bool()>& finish);
  // The same for an outcome that moves no file (offset mode's line).
  static bool finishUnlessInterrupted(const std::function<bool()>& finish);

 private:
  void watch();

  // The signals the watcher waits for: those of the three not ignored at start, and its own.
  sigset_t signals_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace ksv
