// The native limit of the benchmarks: the kernel work that the Python variants ask for,
// built with the project's own entry builders and pushed through its own submission
// queue, with no interpreter in the way. It is meant as a ceiling, so it keeps its window
// full: every completion is replaced by the next entry as it is reaped, and the entries
// so queued go to the kernel in the same io_uring_enter that waits for the next
// completion. The ring is set up as `Ring` sets up its own: no setup flags, an eventfd
// registered with it, a sparse table of 512 direct descriptors.
//
// Whole files can be read several ways (--strategy), since which is fastest depends on
// the device: `chain` opens each file into a slot with its first read linked to the open
// (as the driver does); `fd` opens an ordinary descriptor through the ring and reads it
// unlinked, which lets the kernel try the read at once and wait for the page without a
// worker thread where the filesystem allows it; `sync-open` opens and closes in the
// program's own thread and reads through the ring, as caio's users do; `syscalls` does
// it all with plain system calls, one file after another, which is the fastest way when
// the kernel has nothing to wait for. The other commands know `ring` and `syscalls`.
//
//   native_limit files      --list F --inflight K [--first-read N] [--max-read N]
//                           [--strategy chain|fd|sync-open|syscalls]
//   native_limit write      --list F --inflight K [--size N] [--strategy ring|syscalls]
//   native_limit pread      --file P --offsets F --size N --inflight K [--strategy ring|syscalls]
//   native_limit statx      --list F --inflight K [--strategy ring|syscalls]
//   native_limit dirs       --dir D --count N --inflight K [--strategy ring|syscalls]
//   native_limit nop        --op close|read --batch B --ops N
// common options:           --rounds R [--check M] [--entries E]
// cold rounds (files, pread): --cold 1 [--drop-caches 1]
//
// Every round prints one line "round PHASE SECONDS UNITS BYTES CPU_SECONDS FAULTS" (PHASE "-"
// except for `dirs`, whose rounds have the phases mkdir, rename and rmdir). With
// --check M an untimed first round covers the first M units only and prints
// "check SUM": the sum of the CRC-32 of every unit read (`files`, `pread`), or of the
// sizes reported (`statx`). Any negative completion result ends the program with
// status 1 and a message naming the operation. With --cold 1 the files' pages are
// evicted from the page cache before every timed round (--drop-caches 1: every clean
// page of the machine as well), outside the clock, and a line "evicted BYTES" before the
// round's own says how far the page cache shrank, and a line "resident BYTES" how much of
// the files was still cached after the eviction.
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/submission/descriptor_entries.h"
#include "kernel/ring/io_uring_syscalls.h"
#include "kernel/ring/kernel_ring.h"
#include "kernel/paths/path_entries.h"
#include "kernel/slots/slot_entries.h"
#include "kernel/submission/submission_queue.h"
#include "native/unique_fd.h"

namespace {

using namespace uring;

// As many slots as a `Ring` registers.
constexpr std::uint32_t slot_table_size = 512;

[[noreturn, gnu::format(printf, 1, 2)]] void die(const char* format, ...) {
  std::fputs("native_limit: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::exit(1);
}

void check(const Result<void>& result, const char* what) {
  if (result) return;
  const NativeError& e = result.error();
  if (e.kind() == NativeError::Kind::system) die("%s: %s", what, std::strerror(e.errno_value()));
  die("%s: %s", what, e.message());
}

void check_result(std::int32_t result, const char* what, std::uint64_t unit) {
  if (result < 0) die("%s of unit %llu failed: %s", what, static_cast<unsigned long long>(unit),
                      std::strerror(-result));
}

// --- CRC-32 as zlib computes it, for the check rounds ----------------------------------

std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}

std::uint32_t crc32(const unsigned char* data, std::size_t length) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// --- clocks ------------------------------------------------------------------------------

double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

struct RoundTimer {
  long faults = page_faults();
  double wall = clock_seconds(CLOCK_MONOTONIC);
  double cpu = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);

  void report(const char* phase, std::uint64_t units, std::uint64_t bytes) const {
    const double wall_now = clock_seconds(CLOCK_MONOTONIC);
    const double cpu_now = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
    std::printf("round %s %.9f %llu %llu %.9f %ld\n", phase, wall_now - wall,
                static_cast<unsigned long long>(units), static_cast<unsigned long long>(bytes),
                cpu_now - cpu, page_faults() - faults);
    std::fflush(stdout);
  }
};

// --- the page cache ----------------------------------------------------------------------

long long cached_bytes() {
  FILE* meminfo = std::fopen("/proc/meminfo", "r");
  if (meminfo == nullptr) die("open /proc/meminfo: %s", std::strerror(errno));
  char line[256];
  long long kib = -1;
  while (std::fgets(line, sizeof line, meminfo) != nullptr) {
    if (std::sscanf(line, "Cached: %lld kB", &kib) == 1) break;
  }
  std::fclose(meminfo);
  if (kib < 0) die("/proc/meminfo has no Cached line");
  return kib * 1024;
}

// How many bytes of the open file `fd` are in the page cache (cachestat, Linux 6.5).
long long resident_bytes(int fd) {
  struct {
    std::uint64_t offset, length;
  } range{0, 0};
  struct {
    std::uint64_t cache, dirty, writeback, evicted, recently_evicted;
  } stat{};
  constexpr long nr_cachestat = 451;
  if (::syscall(nr_cachestat, fd, &range, &stat, 0) < 0) die("cachestat: %s", std::strerror(errno));
  return static_cast<long long>(stat.cache) * ::sysconf(_SC_PAGESIZE);
}

// Drops the pages of `paths` from the page cache and prints how far the cache shrank
// and how much of `paths` is still cached.
void evict(const std::vector<std::string>& paths, bool drop_caches) {
  const long long before = cached_bytes();
  for (const std::string& path : paths) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) die("open %s: %s", path.c_str(), std::strerror(errno));
    if (const int error = ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); error != 0) {
      die("posix_fadvise %s: %s", path.c_str(), std::strerror(error));
    }
  }
  if (drop_caches) {
    ::sync();
    FILE* knob = std::fopen("/proc/sys/vm/drop_caches", "w");
    if (knob == nullptr || std::fputs("3\n", knob) < 0 || std::fclose(knob) != 0) {
      die("write /proc/sys/vm/drop_caches: %s", std::strerror(errno));
    }
  }
  const long long shrank = before - cached_bytes();
  long long resident = 0;
  for (const std::string& path : paths) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) die("open %s: %s", path.c_str(), std::strerror(errno));
    resident += resident_bytes(fd.get());
  }
  std::printf("evicted %lld\nresident %lld\n", shrank, resident);
}

// --- the ring ----------------------------------------------------------------------------

class BenchRing {
 public:
  explicit BenchRing(std::uint32_t entries) : ring_(create(entries)) {
    event_fd_ = UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (event_fd_.get() < 0) die("eventfd: %s", std::strerror(errno));
    const std::int32_t fd = event_fd_.get();
    if (sys::io_uring_register(ring_.fd(), IORING_REGISTER_EVENTFD, &fd, 1) < 0) {
      die("IORING_REGISTER_EVENTFD: %s", std::strerror(errno));
    }
    io_uring_rsrc_register sparse{};
    sparse.nr = slot_table_size;
    sparse.flags = IORING_RSRC_REGISTER_SPARSE;
    if (sys::io_uring_register(ring_.fd(), IORING_REGISTER_FILES2, &sparse, sizeof sparse) < 0) {
      die("IORING_REGISTER_FILES2: %s", std::strerror(errno));
    }
  }

  void push(const io_uring_sqe& entry) {
    check(reserve_entries(ring_, 1), "push");
    queue_entry(ring_.sq(), entry);
  }
  void push_pair(const io_uring_sqe& first, const io_uring_sqe& second) {
    check(reserve_entries(ring_, 2), "push");
    queue_entry_pair(ring_.sq(), first, second);
  }
  void submit() { check(flush_submissions(ring_), "io_uring_enter"); }

  // Hands every queued entry to the kernel and waits, in the same system call, until at
  // least one completion is posted.
  void submit_and_wait() {
    while (sys::io_uring_enter(ring_.fd(), ring_.sq().queued(), 1, IORING_ENTER_GETEVENTS, nullptr,
                               sys::kernel_sigset_size) < 0) {
      if (errno != EINTR) die("io_uring_enter: %s", std::strerror(errno));
    }
  }

  // Calls `on_completion(user_data, result)` for every posted completion and hands the
  // ring space back; returns how many there were.
  template <class F>
  std::uint32_t reap(F&& on_completion) {
    const CompletionQueue& cq = ring_.cq();
    const std::uint32_t head = cq.load_head();
    const std::uint32_t tail = cq.load_tail();
    for (std::uint32_t i = head; i != tail; ++i) {
      const io_uring_cqe& cqe = cq.entry(i);
      on_completion(cqe.user_data, cqe.res);
    }
    cq.publish_head(tail);
    return tail - head;
  }

 private:
  static KernelRing create(std::uint32_t entries) {
    auto ring = KernelRing::create(entries);
    if (!ring) die("io_uring_setup: %s", std::strerror(ring.error().errno_value()));
    return std::move(*ring);
  }

  KernelRing ring_;
  UniqueFd event_fd_;
};

// --- options -----------------------------------------------------------------------------

struct Options {
  std::string command;
  std::map<std::string, std::string> values;

  bool has(const std::string& name) const { return values.contains(name); }
  std::string text(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end()) die("missing option --%s", name.c_str());
    return it->second;
  }
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const {
    if (!has(name)) return fallback;
    return number(name);
  }
  std::uint64_t number(const std::string& name) const {
    const std::string value = text(name);
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0') die("--%s wants a number, not %s", name.c_str(), value.c_str());
    return n;
  }
};

Options parse(int argc, char** argv) {
  if (argc < 2) die("usage: native_limit COMMAND [--option value]...");
  Options options;
  options.command = argv[1];
  for (int i = 2; i < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) die("bad argument %s", argv[i]);
    options.values[argv[i] + 2] = argv[i + 1];
  }
  return options;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path);
  if (!in) die("cannot read %s", path.c_str());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::vector<std::uint64_t> read_offsets(const std::string& path) {
  std::vector<std::uint64_t> offsets;
  for (const std::string& line : read_lines(path)) offsets.push_back(std::stoull(line));
  return offsets;
}

std::uint64_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A read buffer that starts on a page boundary and is touched when it is made, so that
// no round pays for page faults. The start matters: on some processors the kernel's copy
// into a buffer whose offset within its page is small but not zero (a plain malloc of a
// large block lands at 16) runs at a fraction of its speed.
class PageBuffer {
 public:
  PageBuffer() = default;
  explicit PageBuffer(std::size_t size) { grow(size, 0); }

  unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  // Makes room for `size` bytes, keeping the first `keep`.
  void grow(std::size_t size, std::size_t keep) {
    if (size <= size_) return;
    constexpr std::size_t page = 4096;
    // At least doubling, so that a file of many reads costs a few copies, not one a read.
    const std::size_t wanted = std::max(size, 2 * size_);
    const std::size_t rounded = (wanted + page - 1) / page * page;
    auto* fresh = static_cast<unsigned char*>(std::aligned_alloc(page, rounded));
    if (fresh == nullptr) die("out of memory");
    std::memset(fresh, 0, rounded);
    if (keep > 0) std::memcpy(fresh, data_.get(), keep);
    data_.reset(fresh);
    size_ = rounded;
  }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_ = 0;
};

// user_data: the kind of entry in the high word, the slot or in-flight index below.
enum Kind : std::uint64_t { open_kind = 1, read_kind = 2, write_kind = 3, close_kind = 4, op_kind = 5 };
std::uint64_t tag(Kind kind, std::uint64_t index) { return (std::uint64_t{kind} << 32) | index; }
Kind kind_of(std::uint64_t user_data) { return static_cast<Kind>(user_data >> 32); }
std::uint32_t index_of(std::uint64_t user_data) { return static_cast<std::uint32_t>(user_data); }

std::vector<std::uint32_t> all_slots() {
  std::vector<std::uint32_t> slots;
  for (std::uint32_t s = slot_table_size; s-- > 0;) slots.push_back(s);
  return slots;
}

// --- whole files -------------------------------------------------------------------------

enum class Strategy { chain, fd, sync_open, syscalls };

Strategy parse_strategy(const std::string& name) {
  if (name == "chain") return Strategy::chain;
  if (name == "fd") return Strategy::fd;
  if (name == "sync-open") return Strategy::sync_open;
  if (name == "syscalls") return Strategy::syscalls;
  die("--strategy is chain, fd, sync-open or syscalls, not %s", name.c_str());
}

// Whether a command other than `files` makes plain system calls instead of using the ring.
bool plain_syscalls(const Options& o) {
  if (!o.has("strategy")) return false;
  const std::string name = o.text("strategy");
  if (name != "ring" && name != "syscalls") die("--strategy is ring or syscalls, not %s", name.c_str());
  return name == "syscalls";
}


struct FileSlot {
  std::uint64_t file = 0;
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  int fd = -1;  // the ordinary descriptor of the fd and sync-open strategies
  PageBuffer buffer;
};

// Reads files 0..count-1 of `paths` whole, `inflight` at a time: each file is opened
// (as `strategy` says) and read `first_read` bytes; a read that fills its buffer
// continues with reads twice as large (up to `max_read`); then the file is closed, and
// the next file starts at once in another free slot.
struct FileReadRound {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
};

// Reads files 0..count-1 whole with plain system calls, one after another, with the
// same read sizes as the ring's ways.
FileReadRound read_files_syscalls(FileSlot& s, const std::vector<std::string>& paths,
                                  std::uint64_t count, std::uint32_t first_read,
                                  std::uint32_t max_read, bool checksums) {
  FileReadRound round;
  for (std::uint64_t file = 0; file < count; ++file) {
    UniqueFd fd(::open(paths[file].c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) die("open %s: %s", paths[file].c_str(), std::strerror(errno));
    std::uint64_t offset = 0;
    std::uint32_t size = first_read;
    while (true) {
      s.buffer.grow(offset + size, offset);
      const ssize_t n = ::read(fd.get(), s.buffer.data() + offset, size);
      if (n < 0) die("read %s: %s", paths[file].c_str(), std::strerror(errno));
      offset += static_cast<std::uint64_t>(n);
      if (static_cast<std::uint32_t>(n) < size) break;
      size = std::min(2 * size, max_read);
    }
    ++round.files;
    round.bytes += offset;
    if (checksums) round.checksum += crc32(s.buffer.data(), offset);
  }
  return round;
}

FileReadRound read_files(BenchRing& ring, std::vector<FileSlot>& slots,
                         const std::vector<std::string>& paths, std::uint64_t count,
                         std::uint32_t inflight, std::uint32_t first_read, std::uint32_t max_read,
                         Strategy strategy, bool checksums) {
  if (strategy == Strategy::syscalls) {
    return read_files_syscalls(slots[0], paths, count, first_read, max_read, checksums);
  }
  FileReadRound round;
  std::vector<std::uint32_t> free_slots = all_slots();
  std::uint64_t next = 0, outstanding = 0, waiting = 0;

  auto read_at = [&](std::uint32_t slot) {
    FileSlot& s = slots[slot];
    const std::uint64_t buffer = address(s.buffer.data() + s.offset);
    ring.push(strategy == Strategy::chain
                  ? fixed_read_sqe(tag(read_kind, slot), slot, s.offset, buffer, s.size)
                  : read_sqe(tag(read_kind, slot), s.fd, s.offset, buffer, s.size));
    ++outstanding;
  };

  auto start = [&]() -> bool {
    if (next >= count) return false;
    if (free_slots.empty()) {
      ++waiting;
      return false;
    }
    const std::uint32_t slot = free_slots.back();
    free_slots.pop_back();
    FileSlot& s = slots[slot];
    s.file = next++;
    s.offset = 0;
    s.size = first_read;
    s.buffer.grow(first_read, 0);
    const std::uint64_t path = address(paths[s.file].c_str());
    switch (strategy) {
      case Strategy::chain:
        ring.push_pair(chain_open_sqe(tag(open_kind, slot), path, O_RDONLY, 0, slot),
                       chain_read_sqe(tag(read_kind, slot), slot, address(s.buffer.data()), first_read));
        outstanding += 2;
        break;
      case Strategy::fd:
        ring.push(open_sqe(tag(open_kind, slot), path, O_RDONLY | O_CLOEXEC, 0));
        ++outstanding;
        break;
      case Strategy::sync_open:
        s.fd = ::open(paths[s.file].c_str(), O_RDONLY | O_CLOEXEC);
        if (s.fd < 0) die("open %s: %s", paths[s.file].c_str(), std::strerror(errno));
        read_at(slot);
        break;
      case Strategy::syscalls:
        die("the syscalls strategy has no ring");
    }
    return true;
  };

  auto release = [&](std::uint32_t slot) {
    free_slots.push_back(slot);
    if (waiting > 0) {
      --waiting;
      start();
    }
  };

  for (std::uint32_t i = 0; i < inflight && start(); ++i) {
  }
  while (outstanding > 0) {
    ring.submit_and_wait();
    ring.reap([&](std::uint64_t user_data, std::int32_t result) {
      --outstanding;
      const std::uint32_t slot = index_of(user_data);
      FileSlot& s = slots[slot];
      switch (kind_of(user_data)) {
        case open_kind:
          check_result(result, "open", s.file);
          if (strategy == Strategy::fd) {
            s.fd = result;
            read_at(slot);
          }
          break;
        case read_kind: {
          check_result(result, "read", s.file);
          s.offset += static_cast<std::uint32_t>(result);
          if (static_cast<std::uint32_t>(result) == s.size) {
            s.size = std::min(2 * s.size, max_read);
            s.buffer.grow(s.offset + s.size, s.offset);
            read_at(slot);
            break;
          }
          ++round.files;
          round.bytes += s.offset;
          if (checksums) round.checksum += crc32(s.buffer.data(), s.offset);
          if (strategy == Strategy::sync_open) {
            if (::close(s.fd) < 0) die("close: %s", std::strerror(errno));
            s.fd = -1;
            start();
            release(slot);
            break;
          }
          ring.push(strategy == Strategy::chain ? fixed_close_sqe(tag(close_kind, slot), slot)
                                                : close_sqe(tag(close_kind, slot), s.fd));
          ++outstanding;
          start();
          break;
        }
        case close_kind:
          check_result(result, "close", s.file);
          s.fd = -1;
          release(slot);
          break;
        default:
          die("unexpected completion %llx", static_cast<unsigned long long>(user_data));
      }
    });
  }
  if (round.files != count) die("read %llu files of %llu", static_cast<unsigned long long>(round.files),
                                static_cast<unsigned long long>(count));
  return round;
}

int command_files(const Options& o) {
  const std::vector<std::string> paths = read_lines(o.text("list"));
  const auto inflight = static_cast<std::uint32_t>(o.number("inflight"));
  const auto first_read = static_cast<std::uint32_t>(o.number("first-read", 65536));
  const auto max_read = static_cast<std::uint32_t>(o.number("max-read", 4 * 1024 * 1024));
  const Strategy strategy = parse_strategy(o.has("strategy") ? o.text("strategy") : "chain");
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  // Every slot's buffer is made before the first round; one that must grow for a longer
  // file keeps its size for the next rounds.
  std::vector<FileSlot> slots(slot_table_size);
  for (FileSlot& s : slots) s.buffer.grow(first_read, 0);
  if (const std::uint64_t m = o.number("check", 0); m > 0) {
    const FileReadRound r = read_files(ring, slots, paths, std::min<std::uint64_t>(m, paths.size()),
                                       inflight, first_read, max_read, strategy, true);
    std::printf("check %llu\n", static_cast<unsigned long long>(r.checksum));
  }
  // An untimed round grows the buffers that the files need.
  read_files(ring, slots, paths, paths.size(), inflight, first_read, max_read, strategy, false);
  const bool cold = o.number("cold", 0) != 0;
  for (std::uint64_t i = o.number("rounds"); i > 0; --i) {
    if (cold) evict(paths, o.number("drop-caches", 0) != 0);
    RoundTimer timer;
    const FileReadRound r =
        read_files(ring, slots, paths, paths.size(), inflight, first_read, max_read, strategy, false);
    timer.report("-", r.files, r.bytes);
  }
  return 0;
}

// --- whole-file writes through linked chains ---------------------------------------------

// The content of file `index` in the write benchmark: its index as 8 little-endian bytes,
// then byte j = (7 * index + 13 * j) mod 256.
void fill_write_content(unsigned char* data, std::uint64_t index, std::uint32_t size) {
  for (std::uint32_t j = 0; j < size; ++j) {
    data[j] = j < 8 ? static_cast<unsigned char>(index >> (8 * j))
                    : static_cast<unsigned char>((7 * index + 13 * j) & 0xFF);
  }
}

// Writes every file with one open-and-write chain into a free slot, closes the slot
// after the write, and starts the next file when the close has completed. The content
// of file i is at contents + i * size.
std::uint64_t write_files(BenchRing& ring, const std::vector<std::string>& paths,
                          const unsigned char* contents, std::uint32_t size,
                          std::uint32_t inflight) {
  std::vector<std::uint64_t> slot_file(slot_table_size);
  std::vector<std::uint32_t> free_slots = all_slots();
  std::uint64_t next = 0, outstanding = 0, written = 0;
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC;

  auto start = [&] {
    if (next >= paths.size() || free_slots.empty()) return false;
    const std::uint32_t slot = free_slots.back();
    free_slots.pop_back();
    const std::uint64_t file = next++;
    slot_file[slot] = file;
    ring.push_pair(chain_open_sqe(tag(open_kind, slot), address(paths[file].c_str()), flags, 0644, slot),
                   fixed_write_sqe(tag(write_kind, slot), slot, 0, address(contents + file * size), size));
    outstanding += 2;
    return true;
  };

  for (std::uint32_t i = 0; i < inflight && start(); ++i) {
  }
  while (outstanding > 0) {
    ring.submit_and_wait();
    ring.reap([&](std::uint64_t user_data, std::int32_t result) {
      --outstanding;
      const std::uint32_t slot = index_of(user_data);
      const std::uint64_t file = slot_file[slot];
      switch (kind_of(user_data)) {
        case open_kind:
          check_result(result, "open", file);
          break;
        case write_kind:
          check_result(result, "write", file);
          if (static_cast<std::uint32_t>(result) != size) {
            die("short write of file %llu", static_cast<unsigned long long>(file));
          }
          written += size;
          ring.push(fixed_close_sqe(tag(close_kind, slot), slot));
          ++outstanding;
          break;
        case close_kind:
          check_result(result, "close", file);
          free_slots.push_back(slot);
          start();
          break;
        default:
          die("unexpected completion %llx", static_cast<unsigned long long>(user_data));
      }
    });
  }
  return written;
}

std::uint64_t write_files_syscalls(const std::vector<std::string>& paths,
                                   const unsigned char* contents, std::uint32_t size) {
  std::uint64_t written = 0;
  for (std::uint64_t file = 0; file < paths.size(); ++file) {
    UniqueFd fd(::open(paths[file].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) die("open %s: %s", paths[file].c_str(), std::strerror(errno));
    if (::write(fd.get(), contents + file * size, size) != static_cast<ssize_t>(size)) {
      die("short write of file %llu", static_cast<unsigned long long>(file));
    }
    written += size;
  }
  return written;
}

// Every round writes new files: the files of the round before are removed first, outside
// the clock, so that no round replaces (and truncates) files that already exist.
int command_write(const Options& o) {
  const std::vector<std::string> paths = read_lines(o.text("list"));
  const auto inflight = static_cast<std::uint32_t>(o.number("inflight"));
  const auto size = static_cast<std::uint32_t>(o.number("size", 4096));
  PageBuffer contents(std::max<std::size_t>(1, paths.size() * std::size_t{size}));
  for (std::uint64_t i = 0; i < paths.size(); ++i) fill_write_content(contents.data() + i * size, i, size);
  const bool syscalls = plain_syscalls(o);
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  for (std::uint64_t i = o.number("rounds"); i > 0; --i) {
    for (const std::string& path : paths) {
      if (::unlink(path.c_str()) < 0 && errno != ENOENT) die("unlink %s: %s", path.c_str(), std::strerror(errno));
    }
    RoundTimer timer;
    const std::uint64_t written = syscalls ? write_files_syscalls(paths, contents.data(), size)
                                           : write_files(ring, paths, contents.data(), size, inflight);
    timer.report("-", paths.size(), written);
  }
  return 0;
}

// --- positional reads of one file ----------------------------------------------------------

struct ReadRound {
  std::uint64_t bytes = 0;
  std::uint64_t checksum = 0;
};

// Reads `size` bytes at each of offsets[0..count-1], `inflight` at a time, each into the
// buffer of its in-flight place.
ReadRound read_offsets(BenchRing& ring, int fd, const std::vector<std::uint64_t>& offsets,
                       std::uint64_t count, std::uint32_t size, std::uint32_t inflight,
                       std::vector<PageBuffer>& buffers, bool checksums) {
  ReadRound round;
  std::vector<std::uint64_t> unit(inflight);
  std::uint64_t next = 0, outstanding = 0;
  auto start = [&](std::uint32_t place) {
    if (next >= count) return;
    unit[place] = next;
    ring.push(read_sqe(tag(read_kind, place), fd, offsets[next], address(buffers[place].data()), size));
    ++next;
    ++outstanding;
  };
  for (std::uint32_t place = 0; place < inflight; ++place) start(place);
  while (outstanding > 0) {
    ring.submit_and_wait();
    ring.reap([&](std::uint64_t user_data, std::int32_t result) {
      --outstanding;
      const std::uint32_t place = index_of(user_data);
      check_result(result, "read", unit[place]);
      if (static_cast<std::uint32_t>(result) != size) {
        die("short read of unit %llu", static_cast<unsigned long long>(unit[place]));
      }
      round.bytes += size;
      if (checksums) round.checksum += crc32(buffers[place].data(), size);
      start(place);
    });
  }
  return round;
}

ReadRound read_offsets_syscalls(int fd, const std::vector<std::uint64_t>& offsets,
                                std::uint64_t count, std::uint32_t size, PageBuffer& buffer,
                                bool checksums) {
  ReadRound round;
  for (std::uint64_t unit = 0; unit < count; ++unit) {
    if (::pread(fd, buffer.data(), size, static_cast<off_t>(offsets[unit])) != static_cast<ssize_t>(size)) {
      die("short read of unit %llu", static_cast<unsigned long long>(unit));
    }
    round.bytes += size;
    if (checksums) round.checksum += crc32(buffer.data(), size);
  }
  return round;
}

int command_pread(const Options& o) {
  const std::string path = o.text("file");
  const std::vector<std::uint64_t> offsets = read_offsets(o.text("offsets"));
  const auto size = static_cast<std::uint32_t>(o.number("size"));
  const auto inflight = static_cast<std::uint32_t>(o.number("inflight"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) die("open %s: %s", path.c_str(), std::strerror(errno));
  std::vector<PageBuffer> buffers;
  for (std::uint32_t i = 0; i < inflight; ++i) buffers.emplace_back(size);
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  const bool syscalls = plain_syscalls(o);
  auto round = [&](std::uint64_t count, bool checksums) {
    return syscalls ? read_offsets_syscalls(fd.get(), offsets, count, size, buffers[0], checksums)
                    : read_offsets(ring, fd.get(), offsets, count, size, inflight, buffers, checksums);
  };
  if (const std::uint64_t m = o.number("check", 0); m > 0) {
    const ReadRound r = round(std::min<std::uint64_t>(m, offsets.size()), true);
    std::printf("check %llu\n", static_cast<unsigned long long>(r.checksum));
  }
  const bool cold = o.number("cold", 0) != 0;
  for (std::uint64_t i = o.number("rounds"); i > 0; --i) {
    if (cold) evict({path}, o.number("drop-caches", 0) != 0);
    RoundTimer timer;
    const ReadRound r = round(offsets.size(), false);
    timer.report("-", offsets.size(), r.bytes);
  }
  return 0;
}

// --- path operations, `inflight` at a time ---------------------------------------------

// Runs `count` operations, the entry of operation i made by `make(user_data, i, place)`;
// `done(i, place, result)` sees every completion.
template <class Make, class Done>
void run_ops(BenchRing& ring, std::uint64_t count, std::uint32_t inflight, Make make, Done done) {
  std::vector<std::uint64_t> unit(inflight);
  std::uint64_t next = 0, outstanding = 0;
  auto start = [&](std::uint32_t place) {
    if (next >= count) return;
    unit[place] = next;
    ring.push(make(tag(op_kind, place), next, place));
    ++next;
    ++outstanding;
  };
  for (std::uint32_t place = 0; place < inflight; ++place) start(place);
  while (outstanding > 0) {
    ring.submit_and_wait();
    ring.reap([&](std::uint64_t user_data, std::int32_t result) {
      --outstanding;
      const std::uint32_t place = index_of(user_data);
      done(unit[place], place, result);
      start(place);
    });
  }
}

int command_statx(const Options& o) {
  const std::vector<std::string> paths = read_lines(o.text("list"));
  const auto inflight = static_cast<std::uint32_t>(o.number("inflight"));
  std::vector<struct statx> buffers(inflight);
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  const bool syscalls = plain_syscalls(o);
  auto round = [&](std::uint64_t count) {
    std::uint64_t sizes = 0;
    if (syscalls) {
      for (std::uint64_t i = 0; i < count; ++i) {
        if (::syscall(SYS_statx, AT_FDCWD, paths[i].c_str(), 0, STATX_BASIC_STATS, &buffers[0]) < 0) {
          die("statx %s: %s", paths[i].c_str(), std::strerror(errno));
        }
        sizes += buffers[0].stx_size;
      }
      return sizes;
    }
    run_ops(
        ring, count, inflight,
        [&](std::uint64_t user_data, std::uint64_t i, std::uint32_t place) {
          return path_statx_sqe(user_data, address(paths[i].c_str()), address(&buffers[place]), true);
        },
        [&](std::uint64_t i, std::uint32_t place, std::int32_t result) {
          check_result(result, "statx", i);
          sizes += buffers[place].stx_size;
        });
    return sizes;
  };
  if (const std::uint64_t m = o.number("check", 0); m > 0) {
    std::printf("check %llu\n", static_cast<unsigned long long>(round(std::min<std::uint64_t>(m, paths.size()))));
  }
  for (std::uint64_t i = o.number("rounds"); i > 0; --i) {
    RoundTimer timer;
    const std::uint64_t sizes = round(paths.size());
    timer.report("-", paths.size(), sizes);
  }
  return 0;
}

// Each round makes the directories DIR/d0..DIR/d{N-1}, renames each dI to DIR/eI and
// removes the eI again, every phase timed on its own.
int command_dirs(const Options& o) {
  const std::string dir = o.text("dir");
  const std::uint64_t count = o.number("count");
  const auto inflight = static_cast<std::uint32_t>(o.number("inflight"));
  std::vector<std::string> made, renamed;
  for (std::uint64_t i = 0; i < count; ++i) {
    made.push_back(dir + "/d" + std::to_string(i));
    renamed.push_back(dir + "/e" + std::to_string(i));
  }
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  const bool syscalls = plain_syscalls(o);
  auto phase = [&](const char* name, auto make) {
    RoundTimer timer;
    if (syscalls) {
      for (std::uint64_t i = 0; i < count; ++i) {
        const int result = std::string_view(name) == "mkdir"    ? ::mkdir(made[i].c_str(), 0777)
                           : std::string_view(name) == "rename" ? ::rename(made[i].c_str(), renamed[i].c_str())
                                                                : ::rmdir(renamed[i].c_str());
        if (result < 0) check_result(-errno, name, i);
      }
    } else {
      run_ops(ring, count, inflight, make, [&](std::uint64_t i, std::uint32_t, std::int32_t result) {
        check_result(result, name, i);
      });
    }
    timer.report(name, count, 0);
  };
  for (std::uint64_t r = o.number("rounds"); r > 0; --r) {
    phase("mkdir", [&](std::uint64_t user_data, std::uint64_t i, std::uint32_t) {
      return mkdir_sqe(user_data, address(made[i].c_str()), 0777);
    });
    phase("rename", [&](std::uint64_t user_data, std::uint64_t i, std::uint32_t) {
      return rename_sqe(user_data, address(made[i].c_str()), address(renamed[i].c_str()));
    });
    phase("rmdir", [&](std::uint64_t user_data, std::uint64_t i, std::uint32_t) {
      return unlink_sqe(user_data, address(renamed[i].c_str()), true);
    });
  }
  return 0;
}

// --- operations the kernel finishes at once ------------------------------------------------

// Batches of `batch` entries: queue them, submit, reap until all have completed. The
// CPU time of the whole round divided by the operations is the cost of one operation.
int command_nop(const Options& o) {
  const std::string op = o.text("op");
  const auto batch = static_cast<std::uint32_t>(o.number("batch"));
  const std::uint64_t ops = o.number("ops");
  if (op != "close" && op != "read") die("--op is close or read, not %s", op.c_str());
  const bool reads = op == "read";
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  if (zero.get() < 0) die("open /dev/zero: %s", std::strerror(errno));
  static unsigned char empty_buffer[1];
  BenchRing ring(static_cast<std::uint32_t>(o.number("entries", 1024)));
  std::uint64_t user_data = 1;
  for (std::uint64_t r = o.number("rounds"); r > 0; --r) {
    RoundTimer timer;
    std::uint64_t done = 0;
    while (done < ops) {
      for (std::uint32_t i = 0; i < batch; ++i) {
        ring.push(reads ? read_sqe(user_data++, zero.get(), 0, address(empty_buffer), 0)
                        : close_sqe(user_data++, -1));
      }
      ring.submit();
      std::uint32_t reaped = 0;
      while (reaped < batch) reaped += ring.reap([](std::uint64_t, std::int32_t) {});
      done += batch;
    }
    timer.report("-", done, 0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  const std::string& c = options.command;
  if (c == "files") return command_files(options);
  if (c == "write") return command_write(options);
  if (c == "pread") return command_pread(options);
  if (c == "statx") return command_statx(options);
  if (c == "dirs") return command_dirs(options);
  if (c == "nop") return command_nop(options);
  die("unknown command %s", c.c_str());
}
