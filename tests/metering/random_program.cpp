// Writes the source of a module of random control flow, for comparing the metering's forms on
// code that no one tuned them for. From one seed it draws functions of several kinds (internal,
// called through a table of pointers, variadic, virtual) whose bodies nest branches, counted
// loops, early returns, calls of one another (recursion included), calls back to the host,
// throws, catches, cleanups that call back while an exception passes, and allocations. The module
// exports what the placement tests read: `placement_walk`, and the addresses of the thread's
// pending accumulators.
//
// Usage: metering_random_program SEED OUTPUT
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Xorshift generator behind all the choices of the program. The draws form one sequence, so a seed
// gives the same program again, but adding, dropping or reordering a single draw changes
// everything written after it.
class Random {
 public:
  // The low bit is forced on because an xorshift state of zero would stay zero for ever: seed 0
  // starts from state 1.
  explicit Random(std::uint64_t seed) : state_((seed * 0x9e3779b97f4a7c15ULL) | 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative n would turn
  // into a huge unsigned divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// Decides a function's signature and how it is reached. The first two kinds share a signature and
// can both be called directly; kThroughTable functions are listed in kTable as well.
enum class Kind { kInternal, kThroughTable, kVariadic };

// Draws the program while writing it: the constructor fixes how many functions and moves there are
// and the kind of each function, and the bodies are drawn as source() reaches them.
class ProgramWriter {
 public:
  // Members are initialised in the order of their declaration, and moves_ draws from random_, so
  // random_ must stay declared before it. There are 2 or 3 moves and 6 to 14 functions.
  explicit ProgramWriter(std::uint64_t seed)
      : seed_(seed), random_(seed), moves_(2 + random_.below(2)) {
    const int count = 6 + random_.below(9);
    for (int i = 0; i < count; ++i) {
      const int roll = random_.below(10);
      // The first two functions are internal whatever the roll. f0 therefore exists under that
      // name to close the table, and program_call() has a callee it can accept.
      kinds_.push_back(i < 2 || roll < 6 ? Kind::kInternal
                       : roll < 8        ? Kind::kThroughTable
                                         : Kind::kVariadic);
    }
  }

  // Call this once per writer: it uses up random draws and callback numbers, so a second call
  // would write a different program under the same seed.
  std::string source() {
    std::ostringstream out;
    out << "// Written by metering_random_program from seed " << seed_ << ".\n"
        << "#include <cstdarg>\n#include <cstdint>\n#include <cstring>\n#include <vector>\n\n"
        << "#include \"vemt_metering/runtime.hpp\"\n\n"
        << "#define PROGRAM_EXPORT extern \"C\" __attribute__((visibility(\"default\"), "
           "noinline))\n\n"
        << "using Observe = void (*)(int where);\n\nnamespace {\n\n"
        << "// Calls made in the current step: a bound on the work of one step.\n"
        << "constinit int g_calls = 0;\n\n"
        << "std::uint64_t step(std::uint64_t& x) {\n"
        << "  x ^= x << 13;\n  x ^= x >> 7;\n  x ^= x << 17;\n  return x;\n}\n\n"
        << "// Calls back when it goes out of scope, also while an exception passes: a cleanup "
           "that\n"
        << "// calls a function of the program's own.\n"
        << "struct CallsBack {\n  Observe observe;\n  int where;\n"
        << "  __attribute__((noinline)) ~CallsBack() { observe(where); }\n};\n\n"
        << "// A cleanup of the program's own that calls nothing.\n"
        << "constinit std::uint64_t g_cleanups = 0;\n"
        << "struct Counts {\n  __attribute__((noinline)) ~Counts() { g_cleanups = g_cleanups * 3 + "
           "1; }\n"
        << "};\n\n";
    // Everything is declared before any body, since the table, the moves and the functions refer
    // to one another in both directions.
    for (std::size_t i = 0; i < kinds_.size(); ++i) out << declaration(i) << ";\n";
    out << "\nusing Entry = std::uint64_t (*)(std::uint64_t&, int, Observe);\n"
        << "constexpr Entry kTable[] = {";
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i] == Kind::kThroughTable) out << name(i) << ", ";
    }
    // f0 is in the table even if no function drew kThroughTable, so kTableSize is at least 1 and
    // the generated `% kTableSize` never divides by zero.
    out << "f0};\nconstexpr std::uint64_t kTableSize = sizeof kTable / sizeof kTable[0];\n\n";
    moves(out);
    for (std::size_t i = 0; i < kinds_.size(); ++i) function(out, i);
    out << "}  // namespace\n\n";
    walk(out);
    // These hand out addresses, not values, so the host can read the amounts in the middle of a
    // walk, from inside its callback. An address belongs to the thread that asked for it.
    out << "PROGRAM_EXPORT std::int64_t* placement_pending_fuel() {\n"
        << "  return &__thread_local_fuel_used;\n}\n"
        << "PROGRAM_EXPORT std::uint64_t* placement_pending_signature() {\n"
        << "  return &__thread_local_runtime_signature;\n}\n";
    return out.str();
  }

 private:
  std::string name(std::size_t i) const {
    return (kinds_[i] == Kind::kVariadic ? "v" : "f") + std::to_string(i);
  }

  std::string declaration(std::size_t i) const {
    if (kinds_[i] == Kind::kVariadic) {
      return "__attribute__((noinline)) std::uint64_t " + name(i) + "(int count, ...)";
    }
    // A drawn body may happen to use `observe` nowhere, hence the maybe_unused.
    return "__attribute__((noinline)) std::uint64_t " + name(i) +
           "(std::uint64_t& x, int depth, [[maybe_unused]] Observe observe)";
  }

  void function(std::ostream& out, std::size_t i) {
    out << declaration(i) << " {\n";
    // A variadic function calls nothing and so needs no bound on depth or calls. Only the constant
    // in its loop is drawn.
    if (kinds_[i] == Kind::kVariadic) {
      out << "  va_list args;\n  va_start(args, count);\n  std::uint64_t sum = 0;\n"
          << "  for (int i = 0; i < count; ++i) {\n"
          << "    sum = sum * 31 + static_cast<std::uint64_t>(va_arg(args, int));\n"
          << "    if (sum % 7 == 0) sum ^= " << random_.below(1000) << ";\n  }\n"
          << "  va_end(args);\n  return sum;\n}\n\n";
      return;
    }
    // Ends recursion in two ways: depth grows by one with every nested call and stops at 7, and
    // after 300 calls in one step each further function returns at once. Without the second bound,
    // calls inside nested loops could multiply far beyond what the depth limit holds back.
    out << "  if (++g_calls > 300 || depth > 6) return x & 7;\n"
        << "  std::uint64_t acc = static_cast<std::uint64_t>(depth);\n";
    block(out, i, 1, 2 + random_.below(4));
    out << "  return acc;\n}\n\n";
  }

  // A few small classes behind one interface, called through their vtables: each move steps,
  // may call back into the program or the host, may make another move through the interface,
  // and may throw.
  void moves(std::ostream& out) {
    // another_move is declared here and defined after kMoves, because the moves call it while it
    // needs the finished table of moves.
    out << "struct Move {\n"
        << "  virtual std::uint64_t apply(std::uint64_t& x, int depth, Observe observe) const = "
           "0;\n"
        << "};\n"
        << "inline std::uint64_t another_move(std::uint64_t& x, int depth, Observe observe);\n\n";
    for (int m = 0; m < moves_; ++m) {
      out << "struct Move" << m << " final : Move {\n"
          << "  __attribute__((noinline)) std::uint64_t apply(std::uint64_t& x, int depth, "
             "[[maybe_unused]] Observe observe) const override {\n"
          << "    std::uint64_t acc = step(x) ^ " << random_.below(1000) << ";\n"
          << "    if (acc % " << 2 + random_.below(3) << " == 0) acc += " << program_call()
          << ";\n";
      // Each place that calls back takes its own number, so an observation tells which site in the
      // source it came from. The moves are written first and get the lowest numbers.
      if (random_.chance(50)) out << "    observe(" << next_where_++ << ");\n";
      // The first move always may, so that every program has a twin that calls twins.
      if (m == 0 || random_.chance(50)) {
        out << "    if (depth < 5 && acc % 3 == 1) acc += another_move(x, depth + 1, observe);\n";
      }
      if (random_.chance(50)) {
        // Throws in the program are of type int, which is what the generated handlers catch, here
        // as in statement().
        out << "    if (step(x) % " << 5 + random_.below(10)
            << " == 0) throw static_cast<int>(x % 13);\n";
      }
      out << "    return acc;\n  }\n};\n"
          << "constexpr Move" << m << " kMove" << m << "{};\n\n";
    }
    out << "constexpr const Move* kMoves[] = {";
    for (int m = 0; m < moves_; ++m) out << "&kMove" << m << ", ";
    out << "};\n\n"
        << "__attribute__((always_inline)) inline std::uint64_t another_move(std::uint64_t& x, "
           "int depth, Observe observe) {\n"
        << "  return kMoves[step(x) % " << moves_ << "]->apply(x, depth, observe);\n}\n\n";
  }

  // A call of one of the program's functions that are not variadic, one level deeper.
  std::string program_call() {
    // Draws again until the callee is not variadic, which ends because functions 0 and 1 never
    // are. Any function may come up, so a move can lead back to one that is already running.
    std::size_t callee = 0;
    do {
      callee = static_cast<std::size_t>(random_.below(static_cast<int>(kinds_.size())));
    } while (kinds_[callee] == Kind::kVariadic);
    return name(callee) + "(x, depth + 1, observe)";
  }

  void block(std::ostream& out, std::size_t i, int nesting, int statements) {
    for (int s = 0; s < statements; ++s) statement(out, i, nesting);
  }

  std::string indent(int nesting) const { return std::string(2 * nesting, ' '); }

  // A call of a later function, of this one one level deeper, through the table, or of a move.
  std::string call(std::size_t i) {
    const int roll = random_.below(10);
    // The last function has no later one to call and calls itself instead; this test also keeps
    // the draw below from asking for below(0).
    if (roll < 2 || i + 1 >= kinds_.size()) return name(i) + "(x, depth + 1, observe)";
    if (roll < 3) return "kTable[step(x) % kTableSize](x, depth + 1, observe)";
    if (roll < 4) {
      return "kMoves[step(x) % " + std::to_string(moves_) + "]->apply(x, depth + 1, observe)";
    }
    // With 8 functions and i = 5, below(2) gives 0 or 1, so the callee is function 6 or 7.
    const std::size_t callee =
        i + 1 + static_cast<std::size_t>(random_.below(static_cast<int>(kinds_.size() - i - 1)));
    // The leading 3 must match the number of arguments after it, and each must be an int, because
    // the callee reads them with va_arg(args, int).
    if (kinds_[callee] == Kind::kVariadic) {
      return name(callee) + "(3, static_cast<int>(x % 5), static_cast<int>(acc % 7), " +
             std::to_string(random_.below(9)) + ")";
    }
    return name(callee) + "(x, depth + 1, observe)";
  }

  void statement(std::ostream& out, std::size_t i, int nesting) {
    const std::string in = indent(nesting);
    const bool nested = nesting < 4;
    // Cases 6 and up may open a nested block and are drawn only below nesting 4. At nesting 4 only
    // the six simple statements remain, which ends the writer's own recursion.
    switch (random_.below(nested ? 12 : 6)) {
      case 0:
        out << in << "acc += step(x) % " << 1 + random_.below(50) << ";\n";
        break;
      case 1:
        out << in << "acc ^= x >> " << 1 + random_.below(40) << ";\n";
        break;
      case 2:
        out << in << "acc += " << call(i) << ";\n";
        break;
      case 3:
        out << in << "observe(" << next_where_++ << ");\n";
        break;
      case 4:
        out << in << "if (step(x) % " << 3 + random_.below(6) << " == 0) return acc ^ x;\n";
        break;
      case 5:
        out << in << "if (step(x) % " << 5 + random_.below(10) << " == 0) {\n"
            << in << "  observe(" << next_where_++ << ");\n"
            << in << "  throw static_cast<int>(x % 13);\n"
            << in << "}\n";
        break;
      case 6:
        out << in << "if (step(x) % 3 " << (random_.chance(50) ? "==" : "!=") << " 0) {\n";
        block(out, i, nesting + 1, 1 + random_.below(3));
        out << in << "} else {\n";
        block(out, i, nesting + 1, 1 + random_.below(2));
        out << in << "}\n";
        break;
      case 7:
        // The counter is named after its nesting (i1, i2, ...), so an inner loop cannot hide an
        // outer one's. With a divisor of 2 to 7 the loop makes 0 to 6 trips, so its body may also
        // be skipped.
        out << in << "for (std::uint64_t i" << nesting << " = 0, n = step(x) % "
            << 2 + random_.below(6) << "; i" << nesting << " < n; ++i" << nesting << ") {\n";
        block(out, i, nesting + 1, 1 + random_.below(3));
        out << in << "}\n";
        break;
      case 8:
        // A loop with no call in its body, of 0 to 42 trips.
        out << in << "for (std::uint64_t k = step(x) % " << 4 + random_.below(40)
            << "; k != 0; --k) acc = (acc ^ k) * 31;\n";
        break;
      case 9:
        // What acc gathered before a throw is kept, but a call that throws adds nothing to it. x
        // is passed by reference, so its steps inside the callee remain.
        out << in << "try {\n";
        block(out, i, nesting + 1, 1 + random_.below(3));
        out << in << "} catch (int thrown) {\n"
            << in << "  acc += static_cast<std::uint64_t>(thrown);\n";
        if (random_.chance(50)) out << in << "  observe(" << next_where_++ << ");\n";
        out << in << "}\n";
        break;
      case 10:
        out << in << "{\n";
        // The guard is declared ahead of the nested statements, so its destructor runs however
        // they are left: at the end, by an early return or by a throw.
        if (random_.chance(50)) {
          out << in << "  const CallsBack guard{observe, " << next_where_++ << "};\n";
        } else {
          out << in << "  const Counts guard;\n";
        }
        block(out, i, nesting + 1, 1 + random_.below(3));
        out << in << "}\n";
        break;
      default:
        // push_back makes the vector allocate as it grows, and n = 0 leaves it without elements.
        // The memcmp length is 0 to 8, within the eight bytes of x and acc; only the sign of its
        // result is used, as the standard fixes no more than that.
        out << in << "{\n"
            << in << "  std::vector<std::uint64_t> held;\n"
            << in << "  for (std::uint64_t n = step(x) % 9; n != 0; --n) held.push_back(x ^ n);\n"
            << in << "  acc += held.size();\n"
            << in << "  acc += std::memcmp(&x, &acc, step(x) % 9) < 0 ? 1 : 0;\n"
            << in << "}\n";
        break;
    }
  }

  // Each step enters the program at one of its functions, through the table or at a move, so
  // that every function, the table and the moves are used.
  void walk(std::ostream& out) const {
    // With 8 functions the switch takes step(x) % 10: 0 to 7 enter a function, 8 a move, and 9 the
    // table by way of default. g_calls is reset per step, so each step gets its full allowance of
    // calls.
    out << "PROGRAM_EXPORT std::uint64_t placement_walk(std::uint64_t seed, int steps, "
           "Observe observe) {\n"
        << "  std::uint64_t x = seed | 1;\n  std::uint64_t acc = 0;\n"
        << "  for (int s = 0; s < steps; ++s) {\n    g_calls = 0;\n    try {\n"
        << "      switch (step(x) % " << kinds_.size() + 2 << ") {\n";
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      out << "        case " << i << ":\n          acc += ";
      if (kinds_[i] == Kind::kVariadic) {
        out << name(i) << "(2, s, static_cast<int>(acc % 11));\n";
      } else {
        out << name(i) << "(x, 0, observe);\n";
      }
      out << "          break;\n";
    }
    out << "        case " << kinds_.size() << ":\n"
        << "          acc += kMoves[step(x) % " << moves_ << "]->apply(x, 0, observe);\n"
        << "          break;\n"
        << "        default:\n"
        << "          acc += kTable[step(x) % kTableSize](x, 0, observe);\n"
        << "          break;\n";
    // The handler sits inside the loop, so an exception ends one step and the walk goes on.
    // next_where_ is read without being advanced, which gives a number of its own only because
    // walk() is written after all the other callbacks.
    out << "      }\n    } catch (int thrown) {\n"
        << "      acc += static_cast<std::uint64_t>(thrown);\n"
        << "      observe(" << next_where_ << ");\n    }\n  }\n  return acc;\n}\n\n";
  }

  std::uint64_t seed_;
  Random random_;
  int moves_;
  std::vector<Kind> kinds_;
  int next_where_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: metering_random_program SEED OUTPUT\n";
    return 2;
  }
  ProgramWriter writer(std::strtoull(argv[1], nullptr, 10));
  std::ofstream out(argv[2]);
  out << writer.source();
  // Closing flushes what is still buffered, so the test after it also catches a write that fails
  // late, as well as a file that could not be opened.
  out.close();
  if (!out) {
    std::cerr << "metering_random_program: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
