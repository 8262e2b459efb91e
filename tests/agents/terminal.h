#pragma once
// A program on a terminal of its own, as a user at the keyboard runs it: started on a
// pseudo-terminal, its screen kept as rows of text (the escape sequences a full-screen program
// draws with are applied, colours and styles dropped), keys typed into it. The questions such a
// program asks its terminal at start (where the cursor is, what the terminal is, its colours),
// which it may wait for, are answered as a plain xterm would.
//
//   Terminal agent({"/usr/bin/env", "TERM=xterm-256color", "HOME=" + home, runner, "opencode"});
//   ASSERT_TRUE(agent.wait_for("Ask anything", 60s)) << agent.screen();
//   agent.type("/models");
//   agent.press(Key::Enter);
//
// A program may draw its screen before it reads its keyboard and drop keys typed meanwhile: wait
// for what a key changes before the next one. The program is the leader of a session and a
// process group of its own; what is left of that group is ended with the terminal. A child that
// starts a session of its own (Codex's daemon) is the test's to end.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::testing {

enum class Key { Enter, Escape, Tab, Backspace, Up, Down, Right, Left, CtrlC, CtrlD };

class Terminal {
 public:
  struct Size {
    int rows = 40;
    int columns = 120;
  };

  // Starts `argv` (argv[0] a path) on a new terminal of `size`.
  explicit Terminal(const std::vector<std::string>& argv, Size size);
  explicit Terminal(const std::vector<std::string>& argv) : Terminal(argv, Size{}) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  // Hangs up: the program's process group is sent SIGHUP, then SIGKILL after five seconds; what
  // is left of the group is killed and the program reaped.
  ~Terminal();

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // The screen as it stands after what the program wrote so far: its rows, trailing blanks cut,
  // one a line.
  std::string screen();
  // Waits until `text` shows on a row of the screen: false when it has not after `timeout` (a
  // quiet machine's figure, times the time factor) or the program ended first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout);
  // Types `text`, or presses `key`, as the keyboard sends it.
  void type(std::string_view text);
  void press(Key key);
  // Waits up to `timeout` (times the time factor) for the program to end, reading its screen
  // meanwhile: its exit code (128 + the signal that ended it), or nothing while it runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

 private:
  // Reads what the program wrote within `wait` and applies it to the screen.
  void pump(std::chrono::milliseconds wait);
  void feed(unsigned char byte);
  void print(char32_t c);
  void control(unsigned char byte);
  void escape(unsigned char final_byte);
  void csi(unsigned char final_byte);
  void osc();
  void line_feed();
  void scroll(int top, int bottom, int lines);  // up when `lines` > 0, down when < 0
  void erase(int row, int from, int to);
  void answer(std::string_view reply);
  // Whether the program has ended, waiting for it when `block`; it is left unreaped (its process
  // group stays its own) until the terminal goes.
  bool ended(bool block);
  std::vector<int> params(int defaults) const;

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  std::optional<int> exit_code_;
  std::string error_;

  int rows_ = 0;
  int columns_ = 0;
  std::vector<std::u32string> cells_;
  std::vector<std::u32string> main_cells_;  // the main screen while the alternate one shows
  int row_ = 0;
  int column_ = 0;
  int saved_row_ = 0;
  int saved_column_ = 0;
  int top_ = 0;     // the scrolling region's first row
  int bottom_ = 0;  // its last row

  enum class State { Ground, Escape, EscapeCharset, Csi, String, StringEscape };
  State state_ = State::Ground;
  bool osc_ = false;       // the string is an operating system command (others are ignored)
  std::string sequence_;   // a control sequence's parameters and intermediates, or a string
  char32_t code_point_ = 0;
  int continuation_ = 0;   // UTF-8 bytes still to come for `code_point_`
};

}  // namespace quorlane::testing
