/*
 * Exercises the crash handler by forking a child that installs an ExceptionHandler and provokes a
 * fault, then checking from the parent how the child died, what the callback wrote to a marker
 * file, and what the dump holds. RunChild does the fork, RecordCallback leaves the id, success
 * flag and folder on three lines, and Dump reads fixed-offset little-endian fields, turning any
 * read past the end into a test failure. The parameterized test covers all five signals the
 * handler takes over, including stack overflow on the main and a worker thread. The other tests
 * cover distinct file names, folder creation and failure, a refusing filter, a removed handler and
 * an empty path. g_busFile and g_tidFile must be set before forking, since the child reads them.
 */
#include "exception_handler.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

// ---- What the crashing child does -----------------------------------------------------------

int* volatile g_null = nullptr;
// Volatile, so every read happens at run time and the divide and the recursion depth cannot be
// worked out by the compiler.
volatile int g_zero = 0;
volatile int g_one = 1;
volatile int g_sink = 0;

// The sanitizer build must let these faults reach the processor instead of reporting them first.
#define KSV_RAW_FAULT __attribute__((no_sanitize("undefined")))
// g_null holds null, so the store faults at address 0, which the parameterized test checks in the
// exception stream.
KSV_RAW_FAULT void CrashNull() { *g_null = 42; }
void CrashAbort() { std::abort(); }
KSV_RAW_FAULT void CrashDivide() { g_sink = g_one / g_zero; }
void CrashTrap() { __builtin_trap(); }

std::string g_busFile;
// The file is truncated to zero bytes, so the single 4096-byte page of the mapping lies wholly
// past its end.
void CrashBus() {
  // Touching a page of a shared mapping that lies wholly past the end of its file.
  const int fd = open(g_busFile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  auto* p = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  g_sink = p[0];
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Each frame holds a 512-byte array, and pad[0] is added after the call returns, so the call is
// not in tail position and every level takes more stack until it overflows.
int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + g_zero + 1) + pad[0];
}
#pragma GCC diagnostic pop
void CrashOverflow() { g_sink = Recurse(0); }

// The worker is started after the handler is installed, so it relies on the alternate stack given
// to new threads.
void CrashOverflowOnWorker() {
  std::thread t([] { CrashOverflow(); });
  t.join();
}

std::string g_tidFile;
// The worker writes its kernel thread id to g_tidFile before faulting, so the parent can compare
// it with the thread id in the exception stream.
void CrashOnWorker() {
  std::thread t([] {
    const std::string tid = std::to_string(syscall(SYS_gettid));
    std::ofstream(g_tidFile) << tid;
    CrashNull();
  });
  t.join();
}

// The callback records its arguments with plain system calls, as it runs in the signal handler.
bool RecordCallback(const char* dumpDir, const char* minidumpId, void* context, bool succeeded) {
  // context is the marker path; the parent reads the lines in this order: id, then "1" or "0",
  // then the folder. The return value is ignored by the handler.
  const int fd = open(static_cast<const char*>(context), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  auto put = [fd](const char* s) { (void)!write(fd, s, std::strlen(s)); };
  put(minidumpId);
  put("\n");
  put(succeeded ? "1" : "0");
  put("\n");
  put(dumpDir);
  close(fd);
  return succeeded;
}

// Per the header, a false filter skips the dump while the child still dies by the signal.
bool RefuseFilter(void*) { return false; }

// kRemovedBeforeCrash destroys the handler before crashing, so the crash runs under the former
// dispositions.
enum class Mode { kInstalled, kFilterRefuses, kRemovedBeforeCrash };

// Runs crash() in a forked child that installed a handler on dumpDir.
int RunChild(void (*crash)(), const std::string& dumpDir, const std::string& marker, Mode setup) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Core files are turned off so the deliberate crashes leave nothing behind.
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    {
      ksv::ExceptionHandler handler(dumpDir, setup == Mode::kFilterRefuses ? &RefuseFilter : nullptr,
                                    &RecordCallback, const_cast<char*>(marker.c_str()), true);
      // In kInstalled and kFilterRefuses this crash ends the child, so the second crash() runs
      // only in kRemovedBeforeCrash. _exit(0) is reached only if the crash returns, which the
      // caller sees as a normal exit.
      if (setup != Mode::kRemovedBeforeCrash) crash();
    }
    crash();
    _exit(0);
  }
  int status = 0;
  // The raw status is returned; callers test WIFSIGNALED and WTERMSIG.
  waitpid(pid, &status, 0);
  return status;
}

// ---- Reading the dump back ------------------------------------------------------------------

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  return out;
}

std::vector<std::string> DumpsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& n : FilesIn(dir)) {
    // Keeps names with at least one character before ".dump": "a.dump" (6 characters) passes,
    // ".dump" alone does not.
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".dump") == 0) out.push_back(n);
  }
  return out;
}

struct Location {
  uint32_t size = 0;
  uint32_t rva = 0;
};

class Dump {
 public:
  explicit Dump(std::string bytes) : b_(std::move(bytes)) {}

  // Computed in 64 bits, so a 32-bit rva plus size cannot wrap: with a 32-byte file, Has(0, 32) is
  // true and Has(1, 32) is false.
  bool Has(uint64_t off, uint64_t n) const { return off + n <= b_.size(); }
  uint8_t U8(uint64_t off) const { return Get<uint8_t>(off); }
  uint16_t U16(uint64_t off) const { return Get<uint16_t>(off); }
  uint32_t U32(uint64_t off) const { return Get<uint32_t>(off); }
  uint64_t U64(uint64_t off) const { return Get<uint64_t>(off); }

  // Stream directory: type -> location; checked to lie inside the file.
  std::map<uint32_t, Location> Streams() const {
    std::map<uint32_t, Location> out;
    const uint32_t n = U32(8), rva = U32(12);
    for (uint32_t i = 0; i < n; ++i) {
      const uint64_t e = rva + 12ull * i;
      Location loc{U32(e + 4), U32(e + 8)};
      EXPECT_TRUE(Has(loc.rva, loc.size)) << "stream " << U32(e);
      out[U32(e)] = loc;
    }
    return out;
  }

  // A 4-byte byte count followed by 16-bit units, each cut to its low byte, so only ASCII names
  // compare correctly; a count of 8 yields 4 characters.
  std::string String(uint32_t rva) const {
    const uint32_t bytes = U32(rva);
    std::string s;
    for (uint32_t i = 0; i < bytes / 2; ++i) s.push_back(static_cast<char>(U16(rva + 4 + 2 * i)));
    return s;
  }

 private:
  template <typename T>
  T Get(uint64_t off) const {
    T v{};
    if (Has(off, sizeof v)) {
      std::memcpy(&v, b_.data() + off, sizeof v);
    } else {
      ADD_FAILURE() << "read past the end at " << off;
    }
    return v;
  }
  std::string b_;
};

std::string SelfExe() {
  char buf[4096];
  // readlink adds no terminator, so the length it returns builds the string; failure gives an
  // empty name.
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The test program's build id as binutils reads it.
std::string SelfBuildId() {
  // Returns "none" when readelf shows no build id, so a missing id can never match the empty code
  // id left by a missing CodeView record.
  std::string out;
  ksv::test::runCommand("readelf -n '" + SelfExe() + "'", &out);
  std::smatch m;
  return std::regex_search(out, m, std::regex("Build ID: ([0-9a-f]+)")) ? m[1].str() : std::string("none");
}

struct CrashCase {
  const char* name;
  void (*crash)();
  int signal;
  bool faultsInTestCode;  // the instruction pointer lies in this test program
  bool stackMapped;       // the stack pointer still lies in a mapping (not so past an overflow)
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashDumpTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDumpTest, WritesAMinidumpCallsBackAndDiesBySignal) {
  const CrashCase& c = GetParam();
  ksv::test::TempDir tmp;
  const std::string dumpDir = tmp.file("dumps");
  ASSERT_EQ(0, mkdir(dumpDir.c_str(), 0700));
  const std::string marker = tmp.file("callback.txt");
  g_busFile = tmp.file("empty.bin");
  g_tidFile = tmp.file("tid.txt");

  const int status = RunChild(c.crash, dumpDir, marker, Mode::kInstalled);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(c.signal, WTERMSIG(status));

  // The callback saw the folder and the id of the file that is there.
  std::istringstream cb(ksv::test::readFile(marker));
  std::string id, ok, dirSeen;
  std::getline(cb, id);
  std::getline(cb, ok);
  std::getline(cb, dirSeen);
  EXPECT_EQ("1", ok);
  EXPECT_EQ(dumpDir, dirSeen);
  EXPECT_TRUE(
      std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
  const auto dumps = DumpsIn(dumpDir);
  ASSERT_EQ(1u, dumps.size());
  EXPECT_EQ(id + ".dump", dumps[0]);

  Dump d(ksv::test::readFile(dumpDir + "/" + dumps[0]));
  ASSERT_TRUE(d.Has(0, 32));
  EXPECT_EQ(0x504d444du, d.U32(0));  // "MDMP"
  EXPECT_EQ(0xa793u, d.U32(4) & 0xffff);
  auto streams = d.Streams();
  ASSERT_EQ(1u, streams.count(6)) << "no exception stream";
  ASSERT_EQ(1u, streams.count(3)) << "no thread list";
  ASSERT_EQ(1u, streams.count(4)) << "no module list";
  ASSERT_EQ(1u, streams.count(7)) << "no system info";

  const Location exc = streams[6];
  // The exception stream holds the thread id at 0, the signal at 8, the fault address at 24, and
  // the context's size and rva at 160 and 164.
  ASSERT_EQ(168u, exc.size);
  const uint32_t faultTid = d.U32(exc.rva);
  EXPECT_EQ(static_cast<uint32_t>(c.signal), d.U32(exc.rva + 8));
  if (c.crash == &CrashNull || c.crash == &CrashOnWorker) {
    EXPECT_EQ(0u, d.U64(exc.rva + 24)) << "fault address";
  }
  if (c.crash == &CrashOnWorker) {
    EXPECT_EQ(ksv::test::readFile(g_tidFile), std::to_string(faultTid));
  }

  // The exception's context is the AMD64 register set of the faulting thread.
  const Location ctx{d.U32(exc.rva + 160), d.U32(exc.rva + 164)};
  ASSERT_EQ(1232u, ctx.size);
  ASSERT_TRUE(d.Has(ctx.rva, ctx.size));
  const uint64_t rsp = d.U64(ctx.rva + 152);
  const uint64_t rip = d.U64(ctx.rva + 248);
  EXPECT_EQ(0x00100000u, d.U32(ctx.rva + 48) & 0xffff0000u);

  // One thread: the faulting one, with the same context and a stack around its stack pointer.
  const Location threads = streams[3];
  // A count of 1, then the thread entry: thread id at +0, stack start at +24, stack size and rva
  // at +32 and +36, and context rva at +44.
  ASSERT_EQ(1u, d.U32(threads.rva));
  const uint64_t t = threads.rva + 4;
  EXPECT_EQ(faultTid, d.U32(t));
  const uint64_t stackStart = d.U64(t + 24);
  const Location stack{d.U32(t + 32), d.U32(t + 36)};
  EXPECT_TRUE(d.Has(stack.rva, stack.size));
  // After an overflow the stack pointer lies outside any mapping, so no range is checked.
  if (c.stackMapped) {
    EXPECT_GT(stack.size, 0u);
    EXPECT_LE(stackStart, rsp);
    EXPECT_LT(rsp, stackStart + stack.size);
  }
  // The thread and the exception point at the same context bytes.
  EXPECT_EQ(ctx.rva, d.U32(t + 44));

  // Modules from the process's mappings: the test program is one, and the faulting instruction
  // lies in a listed module.
  const Location mods = streams[4];
  const uint32_t nmods = d.U32(mods.rva);
  // 4 bytes of count plus 108 per module: three modules give 328 bytes.
  ASSERT_EQ(4u + 108u * nmods, mods.size);
  bool selfListed = false, ripListed = false, ripInSelf = false;
  std::string selfCodeId;
  const std::string self = SelfExe();
  for (uint32_t i = 0; i < nmods; ++i) {
    // Per module: base at +0, size at +8, name rva at +20, and CodeView size and rva at +76 and
    // +80.
    const uint64_t m = mods.rva + 4 + 108ull * i;
    const uint64_t base = d.U64(m), size = d.U32(m + 8);
    const std::string name = d.String(d.U32(m + 20));
    const bool holdsRip = rip >= base && rip < base + size;
    ripListed = ripListed || holdsRip;
    if (name == self) {
      selfListed = true;
      ripInSelf = ripInSelf || holdsRip;
      // CodeView record: "LEpB", then the build id's bytes.
      const Location cv{d.U32(m + 76), d.U32(m + 80)};
      // Read only when the record has bytes beyond its 4-byte signature and fits in the file; each
      // byte becomes two lowercase hex digits to match readelf's output.
      if (cv.size > 4 && d.Has(cv.rva, cv.size) && d.U32(cv.rva) == 0x4270454cu) {
        for (uint32_t k = 4; k < cv.size; ++k) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(d.U8(cv.rva + k)));
          selfCodeId += hex;
        }
      }
    }
  }
  EXPECT_TRUE(selfListed) << self;
  EXPECT_EQ(SelfBuildId(), selfCodeId) << "the CodeView record of " << self;
  EXPECT_TRUE(ripListed);
  // Abort stops inside the C library, so for it the instruction pointer only has to lie in some
  // listed module.
  if (c.faultsInTestCode) {
    EXPECT_TRUE(ripInSelf);
  }

  const Location sys = streams[7];
  EXPECT_EQ(9u, d.U16(sys.rva));            // AMD64
  EXPECT_EQ(0x8201u, d.U32(sys.rva + 20));  // Linux
  EXPECT_GE(d.U32(sys.rva + 8), 2u);        // kernel major version
}

INSTANTIATE_TEST_SUITE_P(
    Signals, CrashDumpTest,
    ::testing::Values(CrashCase{"NullDereference", &CrashNull, SIGSEGV, true, true},
                      CrashCase{"Abort", &CrashAbort, SIGABRT, false, true},
                      CrashCase{"DivideByZero", &CrashDivide, SIGFPE, true, true},
                      CrashCase{"Trap", &CrashTrap, SIGILL, true, true},
                      CrashCase{"PastEndOfMappedFile", &CrashBus, SIGBUS, true, true},
                      CrashCase{"StackOverflow", &CrashOverflow, SIGSEGV, true, false},
                      CrashCase{"NullDereferenceOnWorker", &CrashOnWorker, SIGSEGV, true, true},
                      CrashCase{"StackOverflowOnWorker", &CrashOverflowOnWorker, SIGSEGV, true, false}),
    [](const ::testing::TestParamInfo<CrashCase>& i) { return std::string(i.param.name); });

// Three children crash into one folder, and three distinct files show that the ids do not collide.
TEST(CrashDump, EveryCrashGetsItsOwnFile) {
  ksv::test::TempDir tmp;
  const std::string marker = tmp.file("callback.txt");
  for (int i = 0; i < 3; ++i) {
    const int status = RunChild(&CrashNull, tmp.path(), marker, Mode::kInstalled);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  }
  EXPECT_EQ(3u, DumpsIn(tmp.path()).size());
}

TEST(CrashDump, AMissingFolderIsCreatedAndAnUnwritableOneReportsFailure) {
  ksv::test::TempDir tmp;
  std::ofstream(tmp.file("a file")) << "in the way";
  const struct {
    std::string folder;
    const char* succeeded;
  } cases[] = {{tmp.file("missing/and/deeper"), "1"}, {tmp.file("a file/dumps"), "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string marker = tmp.file("callback.txt");
    const int status = RunChild(&CrashNull, c.folder, marker, Mode::kInstalled);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
    std::istringstream cb(ksv::test::readFile(marker));
    std::string id, ok;
    std::getline(cb, id);
    std::getline(cb, ok);
    EXPECT_EQ(c.succeeded, ok);
    EXPECT_EQ(c.succeeded == std::string("1") ? 1u : 0u, DumpsIn(c.folder).size());
  }
}

// In both modes the child still dies by SIGABRT, yet no dump is written and the callback never
// creates the marker.
TEST(CrashDump, NothingIsWrittenWhenTheFilterRefusesOrTheHandlerIsGone) {
  for (Mode setup : {Mode::kFilterRefuses, Mode::kRemovedBeforeCrash}) {
    SCOPED_TRACE(static_cast<int>(setup));
    ksv::test::TempDir tmp;
    const std::string marker = tmp.file("callback.txt");
    const int status = RunChild(&CrashAbort, tmp.path(), marker, setup);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    EXPECT_TRUE(DumpsIn(tmp.path()).empty());
    EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the callback ran";
  }
}

// Where no dump folder is known the handler still runs its filter (which removes a job's
// temporary files), but writes no dump: not into the working folder either.
bool NoteFilter(void* context) {
  // The ".filter" file beside the marker is the parent's evidence that the filter ran.
  const int fd = open((static_cast<const char*>(context) + std::string(".filter")).c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) close(fd);
  return true;
}

TEST(CrashDump, WithoutAFolderTheFilterRunsAndNoDumpIsWritten) {
  ksv::test::TempDir tmp;
  const std::string marker = tmp.file("callback.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // The working folder is the temporary folder, so a dump written there would show up in
    // DumpsIn(tmp.path()).
    if (chdir(tmp.path().c_str()) != 0) _exit(1);
    ksv::ExceptionHandler handler("", &NoteFilter, &RecordCallback, const_cast<char*>(marker.c_str()), true);
    CrashNull();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
  EXPECT_EQ(0, access((marker + ".filter").c_str(), F_OK)) << "the filter did not run";
  EXPECT_NE(0, access(marker.c_str(), F_OK)) << "the callback ran";
  EXPECT_TRUE(DumpsIn(tmp.path()).empty());
}

}  // namespace
