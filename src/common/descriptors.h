#pragma once
// Descriptors across a restart of the process image, the process's open-file limit, and a
// thread that opens descriptors while the process's table is full.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorlane::descriptors {

// Marks every open descriptor from `first` up close-on-exec, so that a process that runs its own
// executable again hands the new image no socket, file or lock of the old one (libraries open
// sockets without the flag). Returns 0, or the errno value of the call that failed.
int close_on_exec_from(int first);

// What raising the soft open-file limit found and did.
struct RaisedLimit {
  std::uint64_t before = 0;  // the soft limit found
  std::uint64_t hard = 0;
  bool raised = false;  // the soft limit is now the hard one, and was lower
  bool failed = false;  // it was lower and could not be raised
};

// Raises the soft open-file limit of the process to the hard one, for a server that holds many
// sockets. The programs the process starts keep the limit it had before (many of them still
// use select(), which cannot take descriptors past 1,024): every fork puts it back in the child,
// and `restore_open_file_limit` does so before the process executes an image in place. Nothing
// when the limits cannot be read.
std::optional<RaisedLimit> raise_open_file_limit();

// Puts the soft open-file limit back to what it was before the last raise; nothing when it was
// never raised. Safe between fork and exec.
void restore_open_file_limit();

// Whether the calling thread's table has no room for one more descriptor now (or the system has
// none left).
bool exhausted();

// A thread with a descriptor table of its own, holding standard input, output and error, the
// descriptor `keep` (unless it is -1) and nothing else of the process's: what it opens is
// counted in its table alone, so it finds room while the process's table is full and takes none
// of the process's. It runs calls for other threads, one at a time, each caller waiting for its
// call; a descriptor a call opens means nothing to other threads and must not be handed to them.
// Everything its table holds, `keep` included, is closed before it ends. Should no table of its
// own be had (`own_table` false), calls run all the same, in the process's table.
class TableThread {
 public:
  // Starts the thread, named `name` (at most 15 bytes). Throws std::system_error when no thread
  // can be started.
  explicit TableThread(const std::string& name, int keep = -1);
  ~TableThread();
  TableThread(const TableThread&) = delete;
  TableThread& operator=(const TableThread&) = delete;

  // Runs `work`, which must not throw, on the thread and returns once it has run.
  void call(const std::function<void()>& work);
  // Whether the thread's table is its own; waits for the thread to have tried.
  bool own_table();

 private:
  void run(std::string name, int keep);

  std::mutex calls_;  // held by the caller whose call is under way
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> own_;                       // under `mutex_`, once tried
  const std::function<void()>* work_ = nullptr;  // under `mutex_`: the call to run
  bool ending_ = false;                           // under `mutex_`
  std::thread thread_;
};

}  // namespace quorlane::descriptors
