#include "exception_handler.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

// Everything below that runs from the signal handler sticks to async-signal-safe system calls and
// the buffers made in the constructor: the heap may be the very thing that is broken.

namespace ksv {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kWriteBufferSize = 64 * 1024;
constexpr size_t kMapsChunkSize = 16 * 1024;
constexpr size_t kLineSize = PATH_MAX + 256;
constexpr size_t kMaxModules = 2048;
// A GNU build id is 20 bytes (SHA-1) in practice; longer ones are cut.
constexpr uint32_t kMaxBuildId = 32;
constexpr uint32_t kCodeViewElfSignature = 0x4270454c;  // "LEpB": a CodeView record of an ELF build id
constexpr size_t kMaxProgramHeaders = 64;
constexpr size_t kNoteBufferSize = 4096;
constexpr size_t kNameArenaSize = 512 * 1024;
// Below the stack pointer lies the red zone that leaf functions may use.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 64 * 1024;

// Minidump record sizes and codes.
constexpr uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
constexpr uint32_t kStreamCount = 4;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kSystemInfoSize = 56;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kThreadSize = 48;
constexpr uint32_t kModuleSize = 108;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr size_t kMaxOsTextChars = 512;

#if defined(__x86_64__)
constexpr uint16_t kArchitecture = 9;  // AMD64
constexpr uint32_t kContextSize = 1232;
// AMD64 context with control, integer and floating-point parts.
constexpr uint32_t kContextFlags = 0x00100000 | 0x1 | 0x2 | 0x8;
#else
#error "The crash handler writes AMD64 thread contexts only."
#endif

struct Module {
  uint64_t start;
  uint64_t end;
  bool executable;
  uint32_t nameOffset;
  uint32_t nameLength;
  uint32_t buildIdLength;
  uint8_t buildId[kMaxBuildId];
};

uint32_t Align8(uint32_t v) { return (v + 7u) & ~7u; }
uint32_t StringRecordSize(uint32_t chars) { return 4 + 2 * chars + 2; }

void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Straight to the kernel: the stack is copied as it lies, and a checking write() wrapper (a
// sanitizer's) would refuse the poisoned bytes between a frame's variables.
ssize_t RawWrite(int fd, const void* data, size_t n) { return syscall(SYS_write, fd, data, n); }

// Sequential file writer over a buffer that exists before the crash.
class Writer {
 public:
  Writer(int fd, uint8_t* buf, size_t cap) : fd_(fd), buf_(buf), cap_(cap) {}

  void Bytes(const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
      if (used_ == cap_) Flush();
      if (!ok_) return;
      const size_t room = cap_ - used_;
      const size_t take = n < room ? n : room;
      std::memcpy(buf_ + used_, p, take);
      used_ += take;
      pos_ += take;
      p += take;
      n -= take;
    }
  }
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Zeros(size_t n) {
    static const uint8_t kZero[64] = {};
    while (n > 0) {
      const size_t take = n < sizeof kZero ? n : sizeof kZero;
      Bytes(kZero, take);
      n -= take;
    }
  }
  void PadTo(uint64_t offset) {
    if (offset > pos_) Zeros(offset - pos_);
  }
  // Large blocks (the stack) go straight from memory to the file.
  void Direct(const void* data, size_t n) {
    Flush();
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (ok_ && n > 0) {
      const ssize_t w = RawWrite(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok_ = false;
        return;
      }
      p += w;
      n -= static_cast<size_t>(w);
      pos_ += static_cast<uint64_t>(w);
    }
  }
  void Flush() {
    size_t done = 0;
    while (ok_ && done < used_) {
      const ssize_t w = RawWrite(fd_, buf_ + done, used_ - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok_ = false;
        break;
      }
      done += static_cast<size_t>(w);
    }
    used_ = 0;
  }
  bool ok() const { return ok_; }
  uint64_t pos() const { return pos_; }

 private:
  int fd_;
  uint8_t* buf_;
  size_t cap_;
  size_t used_ = 0;
  uint64_t pos_ = 0;
  bool ok_ = true;
};

const char* ParseHex(const char* p, uint64_t* out) {
  uint64_t v = 0;
  for (;; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      v = (v << 4) | static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = (v << 4) | static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v = (v << 4) | static_cast<uint64_t>(c - 'A' + 10);
    } else {
      break;
    }
  }
  *out = v;
  return p;
}

const char* SkipField(const char* p) {
  while (*p && *p != ' ') ++p;
  while (*p == ' ') ++p;
  return p;
}

}  // namespace

struct ExceptionHandler::State {
  char dumpDir[PATH_MAX];
  FilterCallback filter = nullptr;
  MinidumpCallback callback = nullptr;
  void* context = nullptr;
  State* previous = nullptr;

  struct sigaction oldActions[kSignalCount];
  stack_t oldAltStack;
  void* altStack = nullptr;

  // System information is fixed for the life of the process, so it is gathered up front.
  uint8_t systemInfo[kSystemInfoSize];
  uint16_t osText[kMaxOsTextChars];
  uint32_t osTextChars = 0;

  // Signal-time buffers.
  char id[40];
  char path[PATH_MAX + 64];
  uint8_t context_[kContextSize];
  uint8_t writeBuffer[kWriteBufferSize];
  char mapsChunk[kMapsChunkSize];
  char line[kLineSize];
  Module modules[kMaxModules];
  char names[kNameArenaSize];
  Elf64_Phdr programHeaders[kMaxProgramHeaders];
  uint8_t notes[kNoteBufferSize];
};

namespace {

std::atomic<ExceptionHandler::State*> g_state{nullptr};
std::atomic<pid_t> g_crashingTid{0};

void FillSystemInfo(ExceptionHandler::State* st) {
  uint8_t* s = st->systemInfo;
  std::memset(s, 0, kSystemInfoSize);
  Put16(s + 0, kArchitecture);
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    Put32(s + 32, ebx);  // vendor text, in cpuid's register order
    Put32(s + 36, edx);
    Put32(s + 40, ecx);
  }
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    unsigned family = (eax >> 8) & 0xf;
    unsigned model = (eax >> 4) & 0xf;
    if (family == 0xf) family += (eax >> 20) & 0xff;
    if (family == 0x6 || family >= 0xf) model |= ((eax >> 16) & 0xf) << 4;
    Put16(s + 2, static_cast<uint16_t>(family));
    Put16(s + 4, static_cast<uint16_t>((model << 8) | (eax & 0xf)));
    Put32(s + 44, eax);
    Put32(s + 48, edx);
  }
#endif
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  s[6] = static_cast<uint8_t>(cpus < 1 ? 1 : (cpus > 255 ? 255 : cpus));

  struct utsname un;
  if (uname(&un) == 0) {
    unsigned v[3] = {0, 0, 0};
    const char* p = un.release;
    for (int i = 0; i < 3 && *p; ++i) {
      while (*p >= '0' && *p <= '9') v[i] = v[i] * 10 + static_cast<unsigned>(*p++ - '0');
      if (*p != '.') break;
      ++p;
    }
    Put32(s + 8, v[0]);
    Put32(s + 12, v[1]);
    Put32(s + 16, v[2]);
    const char* parts[] = {un.sysname, un.release, un.version, un.machine};
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
      if (i > 0 && n < kMaxOsTextChars) st->osText[n++] = ' ';
      for (const char* c = parts[i]; *c && n < kMaxOsTextChars; ++c) {
        st->osText[n++] = static_cast<unsigned char>(*c);
      }
    }
    st->osTextChars = n;
  }
  Put32(s + 20, kPlatformLinux);
}

// Ids look like GUIDs so that dumps from many runs can share one folder.
void MakeId(ExceptionHandler::State* st, pid_t tid) {
  uint8_t r[16] = {};
  long got = syscall(SYS_getrandom, r, sizeof r, 0x1 /* GRND_NONBLOCK */);
  if (got != static_cast<long>(sizeof r)) {
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    got = fd >= 0 ? read(fd, r, sizeof r) : -1;
    if (fd >= 0) close(fd);
  }
  if (got != static_cast<long>(sizeof r)) {
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t mix[2] = {static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec),
                       (static_cast<uint64_t>(getpid()) << 32) | static_cast<uint32_t>(tid)};
    std::memcpy(r, mix, sizeof r);
  }
  r[6] = static_cast<uint8_t>((r[6] & 0x0f) | 0x40);
  r[8] = static_cast<uint8_t>((r[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  char* o = st->id;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = kHex[r[i] >> 4];
    *o++ = kHex[r[i] & 0xf];
  }
  *o = '\0';
}

bool MakePath(ExceptionHandler::State* st) {
  const size_t dirLen = std::strlen(st->dumpDir);
  const size_t idLen = std::strlen(st->id);
  const bool slash = dirLen > 0 && st->dumpDir[dirLen - 1] != '/';
  if (dirLen + 1 + idLen + 6 >= sizeof st->path) return false;
  char* p = st->path;
  std::memcpy(p, st->dumpDir, dirLen);
  p += dirLen;
  if (slash) *p++ = '/';
  std::memcpy(p, st->id, idLen);
  p += idLen;
  std::memcpy(p, ".dump", 6);
  return true;
}

void FillContext(ExceptionHandler::State* st, const ucontext_t* uc) {
  uint8_t* c = st->context_;
  std::memset(c, 0, kContextSize);
  const greg_t* g = uc->uc_mcontext.gregs;
  Put32(c + 48, kContextFlags);
  const uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  Put16(c + 56, static_cast<uint16_t>(csgsfs & 0xffff));          // cs
  Put16(c + 64, static_cast<uint16_t>((csgsfs >> 16) & 0xffff));  // gs
  Put16(c + 62, static_cast<uint16_t>((csgsfs >> 32) & 0xffff));  // fs
  Put32(c + 68, static_cast<uint32_t>(g[REG_EFL]));
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI, REG_R8,
                       REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) Put64(c + 120 + 8 * i, static_cast<uint64_t>(g[order[i]]));
  if (uc->uc_mcontext.fpregs) {
    // The kernel's floating-point state is the FXSAVE image the context format embeds.
    std::memcpy(c + 256, uc->uc_mcontext.fpregs, 512);
    Put32(c + 52, uc->uc_mcontext.fpregs->mxcsr);
  }
}

// Reads /proc/self/maps into the module table and finds the readable mapping that holds sp.
uint32_t ScanMaps(ExceptionHandler::State* st, uint64_t sp, uint64_t* stackLo, uint64_t* stackHi) {
  *stackLo = *stackHi = 0;
  uint32_t count = 0;
  uint32_t nameUsed = 0;
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t lineLen = 0;
  bool done = false;
  while (!done) {
    const ssize_t n = read(fd, st->mapsChunk, kMapsChunkSize);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) done = true;
    const size_t avail = n > 0 ? static_cast<size_t>(n) : 0;
    for (size_t i = 0; i <= avail; ++i) {
      const bool end = i == avail;
      if (end && !done) break;
      const char ch = end ? '\n' : st->mapsChunk[i];
      if (ch != '\n') {
        if (lineLen + 1 < kLineSize) st->line[lineLen++] = ch;
        continue;
      }
      if (lineLen == 0) continue;
      st->line[lineLen] = '\0';
      lineLen = 0;

      uint64_t start = 0, stop = 0, offset = 0;
      const char* p = ParseHex(st->line, &start);
      if (*p != '-') continue;
      p = ParseHex(p + 1, &stop);
      while (*p == ' ') ++p;
      const char perms0 = p[0];
      const bool exec = p[0] && p[1] && p[2] == 'x';
      p = SkipField(p);
      p = ParseHex(p, &offset);
      while (*p == ' ') ++p;
      p = SkipField(p);  // device
      p = SkipField(p);  // inode, then the blanks before the path
      const char* name = p;

      if (perms0 == 'r' && sp >= start && sp < stop) {
        *stackLo = start;
        *stackHi = stop;
      }
      if (name[0] != '/') continue;
      const uint32_t nameLen = static_cast<uint32_t>(std::strlen(name));
      Module* last = count > 0 ? &st->modules[count - 1] : nullptr;
      if (last && last->nameLength == nameLen &&
          std::memcmp(st->names + last->nameOffset, name, nameLen) == 0) {
        if (stop > last->end) last->end = stop;
        last->executable = last->executable || exec;
        continue;
      }
      if (offset != 0 || count == kMaxModules || nameUsed + nameLen > kNameArenaSize) continue;
      Module& m = st->modules[count++];
      m.start = start;
      m.end = stop;
      m.executable = exec;
      m.nameOffset = nameUsed;
      m.nameLength = nameLen;
      m.buildIdLength = 0;
      std::memcpy(st->names + nameUsed, name, nameLen);
      nameUsed += nameLen;
    }
  }
  close(fd);
  // Only files with code are modules; data-only mappings are dropped.
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (st->modules[i].executable) st->modules[kept++] = st->modules[i];
  }
  return kept;
}

// Copies from this process's memory without touching it directly: a module's headers may lie in
// a page that is no longer readable, and the kernel then says so instead of faulting.
bool ReadOwnMemory(uint64_t address, void* out, size_t n) {
  struct iovec local = {out, n};
  struct iovec remote = {reinterpret_cast<void*>(address), n};
  return syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
}

// The GNU build id note of the ELF module loaded at `base`, found through its program headers,
// so that a dump can be matched to the symbols of the very binary that ran.
void ReadBuildId(ExceptionHandler::State* st, Module& m) {
  m.buildIdLength = 0;
  Elf64_Ehdr eh;
  if (!ReadOwnMemory(m.start, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum > kMaxProgramHeaders) {
    return;
  }
  Elf64_Phdr* ph = st->programHeaders;
  if (!ReadOwnMemory(m.start + eh.e_phoff, ph, sizeof(Elf64_Phdr) * eh.e_phnum)) return;
  // The module's load bias: where its lowest loaded page landed, minus where it asked to be.
  uint64_t lowest = UINT64_MAX;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD && ph[i].p_vaddr < lowest) lowest = ph[i].p_vaddr;
  }
  if (lowest == UINT64_MAX) return;
  const uint64_t bias = m.start - (lowest & ~uint64_t{0xfff});
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    const size_t size = ph[i].p_filesz < kNoteBufferSize ? ph[i].p_filesz : kNoteBufferSize;
    if (!ReadOwnMemory(bias + ph[i].p_vaddr, st->notes, size)) continue;
    size_t at = 0;
    while (at + 12 <= size) {
      uint32_t nameSize, descSize, type;
      std::memcpy(&nameSize, st->notes + at, 4);
      std::memcpy(&descSize, st->notes + at + 4, 4);
      std::memcpy(&type, st->notes + at + 8, 4);
      const size_t name = at + 12;
      const size_t desc = name + ((nameSize + 3u) & ~size_t{3});
      const size_t next = desc + ((descSize + 3u) & ~size_t{3});
      if (next > size || next <= at) break;
      if (type == NT_GNU_BUILD_ID && nameSize == 4 && std::memcmp(st->notes + name, "GNU", 4) == 0) {
        m.buildIdLength = descSize < kMaxBuildId ? descSize : kMaxBuildId;
        std::memcpy(m.buildId, st->notes + desc, m.buildIdLength);
        return;
      }
      at = next;
    }
  }
}

void WriteString(Writer& w, const uint16_t* chars, uint32_t n) {
  w.U32(2 * n);
  w.Bytes(chars, 2 * n);
  w.U16(0);
}

void WriteNarrowString(Writer& w, const char* chars, uint32_t n) {
  w.U32(2 * n);
  for (uint32_t i = 0; i < n; ++i) w.U16(static_cast<unsigned char>(chars[i]));
  w.U16(0);
}

bool WriteDump(ExceptionHandler::State* st, int sig, const siginfo_t* info, const ucontext_t* uc, pid_t tid) {
  const int fd = open(st->path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;

  FillContext(st, uc);
  const uint64_t sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  const uint64_t ip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  uint64_t stackLo = 0, stackHi = 0;
  const uint32_t modules = ScanMaps(st, sp, &stackLo, &stackHi);
  uint64_t stackStart = sp;
  uint64_t stackSize = 0;
  if (stackHi > stackLo) {
    stackStart = sp - kRedZone < stackLo || sp < kRedZone ? stackLo : sp - kRedZone;
    stackSize = stackHi - stackStart;
    if (stackSize > kMaxStackBytes) stackSize = kMaxStackBytes;
  }

  // File layout, in writing order.
  const uint32_t dirRva = kHeaderSize;
  const uint32_t sysRva = dirRva + kStreamCount * kDirectoryEntrySize;
  const uint32_t osTextRva = Align8(sysRva + kSystemInfoSize);
  const uint32_t excRva = Align8(osTextRva + StringRecordSize(st->osTextChars));
  const uint32_t ctxRva = Align8(excRva + kExceptionStreamSize);
  const uint32_t threadsRva = Align8(ctxRva + kContextSize);
  const uint32_t threadsSize = 4 + kThreadSize;
  const uint32_t stackRva = Align8(threadsRva + threadsSize);
  const uint32_t modulesRva = Align8(stackRva + static_cast<uint32_t>(stackSize));
  const uint32_t modulesSize = 4 + kModuleSize * modules;
  const uint32_t namesRva = Align8(modulesRva + modulesSize);
  uint32_t namesEnd = namesRva;
  for (uint32_t i = 0; i < modules; ++i) {
    ReadBuildId(st, st->modules[i]);
    namesEnd += (StringRecordSize(st->modules[i].nameLength) + 3u) & ~3u;
  }
  const uint32_t codeViewRva = Align8(namesEnd);

  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);

  Writer w(fd, st->writeBuffer, kWriteBufferSize);
  // Header.
  w.U32(kSignature);
  w.U32(kVersion);
  w.U32(kStreamCount);
  w.U32(dirRva);
  w.U32(0);
  w.U32(static_cast<uint32_t>(now.tv_sec));
  w.U64(0);
  // Stream directory.
  const uint32_t dir[kStreamCount][3] = {{kThreadListStream, threadsSize, threadsRva},
                                         {kModuleListStream, modulesSize, modulesRva},
                                         {kExceptionStream, kExceptionStreamSize, excRva},
                                         {kSystemInfoStream, kSystemInfoSize, sysRva}};
  for (const auto& d : dir) {
    w.U32(d[0]);
    w.U32(d[1]);
    w.U32(d[2]);
  }
  // System information, with the kernel's name as its version text.
  Put32(st->systemInfo + 24, osTextRva);
  w.Bytes(st->systemInfo, kSystemInfoSize);
  w.PadTo(osTextRva);
  WriteString(w, st->osText, st->osTextChars);
  // Exception: the signal, its code and the faulting address (the instruction for signals that
  // were sent rather than raised by the processor).
  w.PadTo(excRva);
  w.U32(static_cast<uint32_t>(tid));
  w.U32(0);
  w.U32(static_cast<uint32_t>(sig));
  w.U32(static_cast<uint32_t>(info->si_code));
  w.U64(0);
  w.U64(info->si_code > 0 ? reinterpret_cast<uint64_t>(info->si_addr) : ip);
  w.U32(0);
  w.U32(0);
  w.Zeros(15 * 8);
  w.U32(kContextSize);
  w.U32(ctxRva);
  // The faulting thread's registers, shared by the exception and the thread entry.
  w.PadTo(ctxRva);
  w.Bytes(st->context_, kContextSize);
  // Thread list: the faulting thread only.
  w.PadTo(threadsRva);
  w.U32(1);
  w.U32(static_cast<uint32_t>(tid));
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.U64(0);
  w.U64(stackStart);
  w.U32(static_cast<uint32_t>(stackSize));
  w.U32(stackRva);
  w.U32(kContextSize);
  w.U32(ctxRva);
  w.PadTo(stackRva);
  if (stackSize > 0) w.Direct(reinterpret_cast<const void*>(stackStart), static_cast<size_t>(stackSize));
  // Module list, then the module names.
  w.PadTo(modulesRva);
  w.U32(modules);
  uint32_t nameRva = namesRva;
  uint32_t codeView = codeViewRva;
  for (uint32_t i = 0; i < modules; ++i) {
    const Module& m = st->modules[i];
    w.U64(m.start);
    w.U32(static_cast<uint32_t>(m.end - m.start));
    w.U32(0);
    w.U32(0);
    w.U32(nameRva);
    w.Zeros(52);  // version information
    // The CodeView record: the build id as the module's code id (none: an empty record).
    const uint32_t codeViewSize = m.buildIdLength > 0 ? 4 + m.buildIdLength : 0;
    w.U32(codeViewSize);
    w.U32(codeViewSize > 0 ? codeView : 0);
    w.Zeros(8 + 16);
    nameRva += (StringRecordSize(m.nameLength) + 3u) & ~3u;
    codeView += (codeViewSize + 3u) & ~3u;
  }
  w.PadTo(namesRva);
  for (uint32_t i = 0; i < modules; ++i) {
    const Module& m = st->modules[i];
    WriteNarrowString(w, st->names + m.nameOffset, m.nameLength);
    w.PadTo((w.pos() + 3u) & ~uint64_t{3});
  }
  w.PadTo(codeViewRva);
  for (uint32_t i = 0; i < modules; ++i) {
    const Module& m = st->modules[i];
    if (m.buildIdLength == 0) continue;
    w.U32(kCodeViewElfSignature);
    w.Bytes(m.buildId, m.buildIdLength);
    w.PadTo((w.pos() + 3u) & ~uint64_t{3});
  }
  w.Flush();
  const bool ok = w.ok();
  close(fd);
  return ok;
}

void Die(int sig, const siginfo_t* info, pid_t tid) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  // A fault the processor raised comes back when the instruction runs again; a sent signal (abort,
  // kill) must be sent again. It stays blocked until the handler returns.
  if (info->si_code <= 0 || sig == SIGABRT) syscall(SYS_tgkill, getpid(), tid, sig);
}

void HandleSignal(int sig, siginfo_t* info, void* ucv) {
  const pid_t tid = CurrentTid();
  pid_t expected = 0;
  if (!g_crashingTid.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      // Another thread is writing its dump and will take the process down; wait for that.
      for (;;) {
        struct timespec ts = {1, 0};
        nanosleep(&ts, nullptr);
      }
    }
    Die(sig, info, tid);
    return;
  }
  ExceptionHandler::State* st = g_state.load();
  if (st && (!st->filter || st->filter(st->context)) && st->dumpDir[0] != '\0') {
    MakeId(st, tid);
    const bool succeeded = MakePath(st) && WriteDump(st, sig, info, static_cast<const ucontext_t*>(ucv), tid);
    if (st->callback) st->callback(st->dumpDir, st->id, st->context, succeeded);
  }
  Die(sig, info, tid);
}

// Creates the folder and its parents; a crash early in the run must still find a place to go. A
// folder it makes is its owner's whatever the umask takes: one the owner cannot write would hold
// no dump, and no folder made below it, the home's own (~/.local) included.
void MakeFolders(const std::string& path) {
  std::string prefix;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    prefix = path.substr(0, end);
    if (!prefix.empty() && mkdir(prefix.c_str(), 0700) == 0) chmod(prefix.c_str(), 0700);
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
}

// Every thread gets an alternate signal stack of its own while a handler is installed, so that a
// stack overflow on any thread still leaves room to write the dump. A stack the thread already
// has (a sanitizer's) is kept.
class ThreadAltStack {
 public:
  ThreadAltStack() {
    if (!g_state.load()) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* mem = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = mem;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(mem, kAltStackSize);
      return;
    }
    mem_ = mem;
  }
  ~ThreadAltStack() {
    if (!mem_) return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(mem_, kAltStackSize);
  }
  ThreadAltStack(const ThreadAltStack&) = delete;
  ThreadAltStack& operator=(const ThreadAltStack&) = delete;

 private:
  void* mem_ = nullptr;
};

struct ThreadStart {
  void* (*routine)(void*);
  void* arg;
};

void* StartWithAltStack(void* p) {
  const ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
  ThreadAltStack stack;
  return start.routine(start.arg);
}

}  // namespace

ExceptionHandler::ExceptionHandler(const std::string& dumpPath, FilterCallback filter,
                                   MinidumpCallback callback, void* callbackContext, bool installHandler)
    : dumpPath_(dumpPath) {
  if (!installHandler) return;
  void* mem = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return;
  MakeFolders(dumpPath);
  State* st = new (mem) State;
  const size_t dirLen = dumpPath.size() < sizeof st->dumpDir ? dumpPath.size() : sizeof st->dumpDir - 1;
  std::memcpy(st->dumpDir, dumpPath.data(), dirLen);
  st->dumpDir[dirLen] = '\0';
  st->filter = filter;
  st->callback = callback;
  st->context = callbackContext;
  FillSystemInfo(st);

  // A stack overflow leaves no room to run the handler on the thread's own stack.
  st->altStack = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  std::memset(&st->oldAltStack, 0, sizeof st->oldAltStack);
  if (st->altStack != MAP_FAILED) {
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = st->altStack;
    ss.ss_size = kAltStackSize;
    if (sigaltstack(&ss, &st->oldAltStack) != 0) {
      munmap(st->altStack, kAltStackSize);
      st->altStack = nullptr;
    }
  } else {
    st->altStack = nullptr;
  }

  st->previous = g_state.exchange(st);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = &HandleSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault inside the handler then ends the process at once instead of recursing.
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &st->oldActions[i]);
  state_ = st;
}

ExceptionHandler::~ExceptionHandler() {
  State* st = state_;
  if (!st) return;
  for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &st->oldActions[i], nullptr);
  g_state.store(st->previous);
  if (st->altStack) {
    stack_t current;
    // Only put the old stack back if ours is still the one in place on this thread.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == st->altStack) {
      if (st->oldAltStack.ss_sp == nullptr || (st->oldAltStack.ss_flags & SS_DISABLE)) {
        stack_t off;
        std::memset(&off, 0, sizeof off);
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
      } else {
        sigaltstack(&st->oldAltStack, nullptr);
      }
      munmap(st->altStack, kAltStackSize);
    }
    // Destroyed on another thread: the constructing thread may still run on that stack, so it
    // is left mapped.
  }
  st->~State();
  munmap(st, sizeof(State));
}

}  // namespace ksv

// Threads of the whole program, ours and the libraries', start here: the thread runs its routine
// on top of an alternate signal stack (see ThreadAltStack). The system's own function does the rest.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  if (!next) return EAGAIN;
  auto* start = new (std::nothrow) ksv::ThreadStart{routine, arg};
  if (!start) return next(thread, attr, routine, arg);
  const int r = next(thread, attr, &ksv::StartWithAltStack, start);
  if (r != 0) delete start;
  return r;
}
