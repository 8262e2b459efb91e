/*
 * Runs a program on a pseudo-terminal and keeps the grid of characters a user would see, so that a
 * test can type keys and look for text. pump moves the program's output through feed, a byte-wise
 * state machine that prints characters into the grid or hands finished sequences to escape, csi
 * and osc. Those move the cursor, edit the grid or write a reply back to the program. Output is
 * taken only inside calls such as screen, wait_for, type and wait_for_exit. Each row holds exactly
 * columns_ cells, which the indexing throughout relies on.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "support/process.h"
#include "support/time_factor.h"

namespace quorlane::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Columns a code point takes: two for the wide East Asian ranges and most emoji, else one.
int width_of(char32_t c) {
  // For example U+4E2D takes two columns and U+00E9 one. There is no width of zero: a combining
  // mark takes a cell of its own.
  const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3) ||
                    (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
                    (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1FAFF) || (c >= 0x20000 && c <= 0x3FFFD);
  return wide ? 2 : 1;
}

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The second column of a wide character: nothing is printed for it.
constexpr char32_t kWideTail = 0;

}  // namespace

// The grid is blank and the scroll region covers the whole screen before any output is read.
Terminal::Terminal(const std::vector<std::string>& argv, Size size)
    : rows_(size.rows), columns_(size.columns), bottom_(size.rows - 1) {
  cells_.assign(rows_, std::u32string(columns_, U' '));
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  std::vector<char*> args = exec_arguments(argv);
  winsize window{};
  window.ws_row = static_cast<unsigned short>(rows_);
  window.ws_col = static_cast<unsigned short>(columns_);
  // forkpty makes the child a session leader with the new terminal as its controlling one, so its
  // pid is also its group's id and can be signalled as -pid_.
  const pid_t pid = ::forkpty(&master_, nullptr, nullptr, &window);
  if (pid < 0) {
    error_ = std::string("forkpty: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    // Shown on the screen.
    ::dprintf(STDERR_FILENO, "exec %s: %s\r\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // The master is non-blocking by now, which pump needs: it reads until nothing is left and would
  // otherwise hang on its last read.
  pid_ = pid;
}

Terminal::~Terminal() {
  if (pid_ > 0) {
    if (!ended(false)) {
      ::kill(-pid_, SIGHUP);
      // Output is still taken during the grace period, since a program blocked on writing to a
      // full terminal could not finish its own shutdown.
      const auto deadline = Clock::now() + 5s;
      while (!ended(false) && Clock::now() < deadline) pump(50ms);
      if (!ended(false)) ::kill(-pid_, SIGKILL), ended(true);
    }
    // The program is a zombie until reaped, so its group is still its own: whatever of the group
    // still runs goes with it.
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (master_ >= 0) ::close(master_);
}

// WNOWAIT looks at the exit without reaping, so pid_ stays reserved until the destructor waits for
// it. With WNOHANG, waitid also returns 0 when nothing has ended; `info` starts zeroed and si_pid
// tells the cases apart. si_status holds the exit code or the signal number, so a hangup (1) gives
// 129.
bool Terminal::ended(bool block) {
  if (exit_code_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  if (r != 0 || info.si_pid != pid_) return false;
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

void Terminal::pump(std::chrono::milliseconds wait) {
  if (master_ < 0 || closed_) {
    // With nothing more to read the time is slept away, so that callers looping on pump do not
    // spin.
    if (wait.count() > 0) ::usleep(static_cast<useconds_t>(wait.count() * 1000));
    return;
  }
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char buffer[16384];
  // Drains all that is there, not just one buffer; a sequence split between two reads is no
  // trouble, since feed keeps its state.
  for (;;) {
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) feed(static_cast<unsigned char>(buffer[i]));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EIO: every descriptor of the terminal's other side is closed.
    if (n == 0 || (n < 0 && errno != EAGAIN)) closed_ = true;
    return;
  }
}

std::string Terminal::screen() {
  pump(0ms);
  std::string out;
  for (const std::u32string& row : cells_) {
    std::string line;
    for (char32_t c : row) {
      // A wide character already fills both columns when displayed, so its second cell adds
      // nothing to the text.
      if (c != kWideTail) append_utf8(line, c);
    }
    // Trailing blanks go: a row of "ab" and spaces is cut at 2. In a blank row the search gives
    // npos, and npos + 1 wraps to 0, which empties the line. Text sought with wait_for therefore
    // cannot count on spaces at the end of a row.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

bool Terminal::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  for (;;) {
    // Looked at before the deadline is, so even a timeout of zero checks the screen once.
    if (screen().find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    if (ended(false)) {
      // The program may have written its last output between the look above and its end, so the
      // rest is read before giving up.
      pump(0ms);
      return screen().find(text) != std::string::npos;
    }
    pump(100ms);
  }
}

// The write may take just part of the text; what was taken is cut off and the rest tried again.
void Terminal::type(std::string_view text) {
  while (!text.empty() && master_ >= 0) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The program reads its keys no faster than it draws: take its output meanwhile.
      pump(10ms);
    } else {
      return;
    }
  }
}

// Sends the bytes a terminal in raw use would: Enter is a carriage return, not a newline. The
// arrows keep this one form whatever modes the program sets, since csi tracks no cursor-key mode.
void Terminal::press(Key key) {
  switch (key) {
    case Key::Enter: return type("\r");
    case Key::Escape: return type("\x1b");
    case Key::Tab: return type("\t");
    case Key::Backspace: return type("\x7f");
    case Key::Up: return type("\x1b[A");
    case Key::Down: return type("\x1b[B");
    case Key::Right: return type("\x1b[C");
    case Key::Left: return type("\x1b[D");
    case Key::CtrlC: return type("\x03");
    case Key::CtrlD: return type("\x04");
  }
}

std::optional<int> Terminal::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + scaled(timeout);
  while (!ended(false) && Clock::now() < deadline) pump(50ms);
  // Empty if the time ran out first. The program is not reaped here; that is left to the
  // destructor.
  return exit_code_;
}

// Writing to the master makes the reply arrive as the program's input. It is reached from feed,
// inside pump, so type would not do here: on a full buffer it would call pump again from within.
void Terminal::answer(std::string_view reply) {
  // Short enough for the terminal's buffer; written as it reads, so never waited for.
  (void)!::write(master_, reply.data(), reply.size());
}

void Terminal::feed(unsigned char byte) {
  switch (state_) {
    case State::Ground:
      break;
    case State::Escape:
      // Ground is the default way out; the branches that begin a longer sequence override it.
      state_ = State::Ground;
      if (byte == '[') {
        sequence_.clear();
        state_ = State::Csi;
      } else if (byte == ']' || byte == 'P' || byte == '_' || byte == '^' || byte == 'X') {
        sequence_.clear();
        // All these strings are swallowed up to their end, but just the one begun with ] is acted
        // on.
        osc_ = byte == ']';
        state_ = State::String;
      } else if (byte == '(' || byte == ')' || byte == '*' || byte == '+' || byte == '#' || byte == '%' ||
                 byte == ' ') {
        // One more byte belongs to these sequences; it is skipped so that it does not show up as
        // text.
        state_ = State::EscapeCharset;
      } else {
        escape(byte);
      }
      return;
    case State::EscapeCharset:
      state_ = State::Ground;
      return;
    case State::Csi:
      // A byte from 0x40 to 0x7E ends the sequence: for ESC [ 5 ; 10 H, sequence_ is "5;10" and
      // csi gets 'H'. An ESC abandons it for a new one, and a control character in the middle is
      // carried out at once without ending it.
      if (byte >= 0x40 && byte <= 0x7E) {
        state_ = State::Ground;
        csi(byte);
      } else if (byte == 0x1B) {
        state_ = State::Escape;
      } else if (byte >= 0x20) {
        sequence_ += static_cast<char>(byte);
      } else {
        control(byte);
      }
      return;
    case State::String:
      if (byte == 0x07) {
        state_ = State::Ground;
        if (osc_) osc();
      } else if (byte == 0x1B) {
        // Past 4096 bytes the content is dropped, yet the end is still looked for, so an overlong
        // string neither grows memory nor spills onto the screen.
        state_ = State::StringEscape;
      } else if (sequence_.size() < 4096) {
        sequence_ += static_cast<char>(byte);
      }
      return;
    case State::StringEscape:
      // ESC \ ends the string; any other escape ends it too and begins anew.
      state_ = State::Ground;
      // Handled before the bytes are fed again, because a new sequence may clear sequence_.
      if (osc_) osc();
      if (byte != '\\') feed(0x1B), feed(byte);
      return;
  }
  if (continuation_ > 0) {
    if ((byte & 0xC0) == 0x80) {
      // Each byte adds six bits: E2 82 AC starts from 2, becomes 0x82, then 0x20AC, and is printed
      // when no more are due.
      code_point_ = (code_point_ << 6) | (byte & 0x3F);
      if (--continuation_ == 0) print(code_point_);
      return;
    }
    // The character was cut short: a replacement is shown for it, and the current byte is then
    // treated below as a fresh start.
    continuation_ = 0;
    print(U'\uFFFD');
  }
  if (byte == 0x1B) {
    state_ = State::Escape;
  } else if (byte < 0x20 || byte == 0x7F) {
    control(byte);
  } else if (byte < 0x80) {
    print(byte);
  } else if ((byte & 0xE0) == 0xC0) {
    code_point_ = byte & 0x1F, continuation_ = 1;
  } else if ((byte & 0xF0) == 0xE0) {
    code_point_ = byte & 0x0F, continuation_ = 2;
  } else if ((byte & 0xF8) == 0xF0) {
    code_point_ = byte & 0x07, continuation_ = 3;
  } else {
    // A continuation byte with no lead before it, or a byte of 0xF8 and up.
    print(U'\uFFFD');
  }
}

void Terminal::print(char32_t c) {
  const int width = width_of(c);
  // A character past the last column goes to the start of the next line (the cursor waits
  // there after the last column is written).
  if (column_ + width > columns_) {
    column_ = 0;
    line_feed();
  }
  cells_[row_][column_] = c;
  if (width == 2) cells_[row_][column_ + 1] = kWideTail;
  column_ += width;
}

void Terminal::control(unsigned char byte) {
  switch (byte) {
    case '\r': column_ = 0; break;
    case '\n': case '\v': case '\f': line_feed(); break;
    // From the waiting position past the edge it steps back from the last column: 80 on 80 columns
    // becomes 78.
    case '\b': column_ = std::max(0, std::min(column_, columns_ - 1) - 1); break;
    // Tab stops are every 8 columns: 5 goes to 8, and 78 stops at 79 on 80 columns.
    case '\t': column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8); break;
    default: break;
  }
}

// Scrolls just when the cursor is on the region's bottom row. Below the region it moves down and
// halts at the last row of the screen. The column is left alone.
void Terminal::line_feed() {
  if (row_ == bottom_) {
    scroll(top_, bottom_, 1);
  } else if (row_ < rows_ - 1) {
    ++row_;
  }
}

// Positive `lines` moves the text up, negative moves it down; rows outside top..bottom stay.
// Rotating carries the rows that leave to the other end, where they are blanked: with rows 2 to 5
// and one line, row 2 becomes row 5, empty. The count is capped at the region's height, here 4.
void Terminal::scroll(int top, int bottom, int lines) {
  if (top > bottom) return;
  const int count = std::min(std::abs(lines), bottom - top + 1);
  const auto first = cells_.begin() + top;
  const auto last = cells_.begin() + bottom + 1;
  if (lines > 0) {
    std::rotate(first, first + count, last);
    std::fill(last - count, last, std::u32string(columns_, U' '));
  } else {
    std::rotate(first, last - count, last);
    std::fill(first, first + count, std::u32string(columns_, U' '));
  }
}

// Blanks the columns from `from` up to but not including `to`. The clamping lets callers pass
// column_ + n, or a cursor waiting past the edge, without checking.
void Terminal::erase(int row, int from, int to) {
  from = std::clamp(from, 0, columns_);
  to = std::clamp(to, 0, columns_);
  for (int c = from; c < to; ++c) cells_[row][c] = U' ';
}

void Terminal::escape(unsigned char final_byte) {
  switch (final_byte) {
    case '7': saved_row_ = row_, saved_column_ = column_; break;
    case '8': row_ = saved_row_, column_ = saved_column_; break;
    case 'D': line_feed(); break;
    case 'E': column_ = 0, line_feed(); break;
    // The reverse of a line feed: at the region's top the text moves down and a blank row appears.
    case 'M':
      if (row_ == top_) {
        scroll(top_, bottom_, -1);
      } else if (row_ > 0) {
        --row_;
      }
      break;
    case 'c':
      cells_.assign(rows_, std::u32string(columns_, U' '));
      row_ = column_ = top_ = 0, bottom_ = rows_ - 1;
      break;
    default: break;
  }
}

// Skips the private prefix, then splits at semicolons. A field that is missing, zero or too large
// for an int becomes `defaults`: "2;;7" with 1 gives 2, 1, 7. An empty sequence still yields one
// value, so taking the first element is valid.
std::vector<int> Terminal::params(int defaults) const {
  std::vector<int> out;
  std::string_view rest(sequence_);
  while (!rest.empty() && (rest.front() == '?' || rest.front() == '>' || rest.front() == '<' || rest.front() == '=')) {
    rest.remove_prefix(1);
  }
  for (;;) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    int value = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + end, value);
    out.push_back(parsed.ec == std::errc() && value > 0 ? value : defaults);
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void Terminal::csi(unsigned char final_byte) {
  const char prefix = sequence_.empty() ? '\0' : sequence_.front();
  const bool private_mode = prefix == '?' || prefix == '>' || prefix == '<' || prefix == '=';
  const std::vector<int> p = params(1);
  const int n = p[0];
  const int last_row = rows_ - 1;
  const int last_column = columns_ - 1;
  // The cursor may be waiting one past the last column; the cases below index the row with it, so
  // it is brought back first.
  column_ = std::min(column_, last_column);
  switch (final_byte) {
    // Stops at the region's top when starting from inside or below it, otherwise at row 0: with
    // top_ 3 and n 9, row 5 goes to 3 and row 1 to 0. 'B' mirrors this at the bottom.
    case 'A': row_ = std::max(row_ >= top_ ? top_ : 0, row_ - n); break;
    case 'B': case 'e': row_ = std::min(row_ <= bottom_ ? bottom_ : last_row, row_ + n); break;
    case 'C': case 'a': column_ = std::min(last_column, column_ + n); break;
    case 'D': column_ = std::max(0, column_ - n); break;
    case 'E': row_ = std::min(last_row, row_ + n), column_ = 0; break;
    case 'F': row_ = std::max(0, row_ - n), column_ = 0; break;
    case 'G': case '`': column_ = std::min(last_column, n - 1); break;
    case 'd': row_ = std::min(last_row, n - 1); break;
    case 'H': case 'f':
      // Positions count from 1 on the wire and from 0 here: "5;10" is row 4, column 9, and no
      // parameters mean the top left corner. As n is at least 1, no lower bound is needed.
      row_ = std::min(last_row, n - 1);
      column_ = std::min(last_column, (p.size() > 1 ? p[1] : 1) - 1);
      break;
    case 'J': {
      // Parsed again with 0 as the default, since an omitted mode means "from the cursor to the
      // end", not mode 1. The cursor does not move.
      const int mode = params(0)[0];
      if (mode == 0) {
        erase(row_, column_, columns_);
        for (int r = row_ + 1; r < rows_; ++r) erase(r, 0, columns_);
      } else if (mode == 1) {
        for (int r = 0; r < row_; ++r) erase(r, 0, columns_);
        erase(row_, 0, column_ + 1);
      } else {
        for (int r = 0; r < rows_; ++r) erase(r, 0, columns_);
      }
      break;
    }
    case 'K': {
      const int mode = params(0)[0];
      // Mode 0 clears from the cursor on, 1 up to and including the cursor, any other the whole
      // row.
      erase(row_, mode == 0 ? column_ : 0, mode == 1 ? column_ + 1 : columns_);
      break;
    }
    // Blanks in place; unlike 'P' below, it does not pull the rest of the row left.
    case 'X': erase(row_, column_, column_ + n); break;
    case 'P': {
      std::u32string& line = cells_[row_];
      // The rest of the row closes the gap and blanks refill its end. At column 78 of 80 with n 5,
      // just 2 cells are removed.
      line.erase(column_, std::min(n, columns_ - column_));
      line.resize(columns_, U' ');
      break;
    }
    case '@': {
      std::u32string& line = cells_[row_];
      line.insert(column_, std::min(n, columns_ - column_), U' ');
      // Cutting back to the width drops what was pushed past the right edge.
      line.resize(columns_);
      break;
    }
    // Rows from the cursor down to the region's bottom move to make room, while those above stay;
    // 'M' deletes the same way. Outside the region both do nothing.
    case 'L': if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, -n); break;
    case 'M': if (row_ >= top_ && row_ <= bottom_) scroll(row_, bottom_, n); break;
    case 'S': if (!private_mode) scroll(top_, bottom_, n); break;
    case 'T': if (!private_mode) scroll(top_, bottom_, -n); break;
    case 'r':
      if (!private_mode) {
        // "3;20" gives rows 2 to 19, and no parameters the whole screen. An empty or inverted
        // region falls back to the whole screen too, so top_ does not pass bottom_.
        top_ = std::min(last_row, n - 1);
        bottom_ = std::min(last_row, p.size() > 1 && p[1] > 0 ? p[1] - 1 : last_row);
        if (top_ >= bottom_) top_ = 0, bottom_ = last_row;
        row_ = column_ = 0;
      }
      break;
    case 's': if (!private_mode) saved_row_ = row_, saved_column_ = column_; break;
    case 'u': if (!private_mode) row_ = saved_row_, column_ = saved_column_; break;
    case 'h': case 'l':
      // The alternate screen (1049, 1047, 47): the main one is kept while it shows.
      if (prefix == '?' && std::ranges::any_of(p, [](int m) { return m == 1049 || m == 1047 || m == 47; })) {
        // main_cells_ being non-empty marks that the alternate screen shows. A repeated 'h' is
        // thus ignored instead of overwriting the saved main screen, and an 'l' without an 'h'
        // changes nothing.
        if (final_byte == 'h' && main_cells_.empty()) {
          main_cells_ = cells_;
          cells_.assign(rows_, std::u32string(columns_, U' '));
        } else if (final_byte == 'l' && !main_cells_.empty()) {
          cells_ = std::move(main_cells_);
          main_cells_.clear();
        }
      }
      break;
    case 'n':
      // Where the cursor is; that the terminal is well.
      if (prefix == '\0' && n == 6) {
        // Counted from 1 again: row 4, column 9 is reported as 5;10. Thanks to the clamp above, a
        // waiting cursor on 80 columns is reported at 80, not 81.
        answer("\x1b[" + std::to_string(row_ + 1) + ";" + std::to_string(column_ + 1) + "R");
      } else if (prefix == '\0' && n == 5) {
        answer("\x1b[0n");
      }
      break;
    case 'c':
      // What the terminal is: a VT220 with colours; as the secondary attributes, an xterm.
      if (prefix == '\0') answer("\x1b[?62;22c");
      if (prefix == '>') answer("\x1b[>41;330;0c");
      break;
    default: break;
  }
}

// Just these two exact queries get a reply; other strings, such as window titles, have no effect.
void Terminal::osc() {
  // The foreground's and background's colours: light on dark.
  if (sequence_ == "10;?") answer("\x1b]10;rgb:ffff/ffff/ffff\x1b\\");
  if (sequence_ == "11;?") answer("\x1b]11;rgb:0000/0000/0000\x1b\\");
}

}  // namespace quorlane::testing
