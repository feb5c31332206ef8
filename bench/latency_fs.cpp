// A disk with real latency for the cold-data benchmarks: a read-only FUSE filesystem that
// serves a generated data set and answers every data read a fixed delay after it arrived.
//
//   latency_fs MOUNTPOINT --delay-us N --patterns FILE --groups NAME:COUNT:SIZE[,...]
//
// Group NAME holds COUNT files of SIZE bytes, in directories of 1000 as the benchmarks'
// own data set has them: MOUNTPOINT/NAME/000/f00000 and on. Block b (4 KiB) of file i of
// group g is its header (g and i as 4 little-endian bytes each, b as 8) followed by the
// last 4080 bytes of pattern (7919 g + 31 i + b) mod 256 of FILE (256 patterns of 4 KiB),
// so that whoever reads it can check every byte.
//
// Only data reads wait. Lookups and attributes are cached by the kernel for as long as
// it likes, and opens keep the page cache, so a warm read never reaches this program and
// a cold one costs one delay. The delay is kept by one timer thread over a queue in
// arrival order (every read waits the same time, so the queue is also in deadline order),
// not by a sleeping thread per read: as many reads can wait at once as the kernel sends,
// which `max_background` lets be many. The program prints "ready" once the filesystem is
// mounted, and unmounts it when it ends on SIGTERM, SIGINT or SIGHUP.
#define FUSE_USE_VERSION 317

#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t block_size = 4096;
constexpr std::size_t header_size = 16;
constexpr std::uint64_t files_per_dir = 1000;
constexpr double forever = 1e9;  // seconds the kernel may keep entries and attributes

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "latency_fs: %s\n", message.c_str());
  std::exit(1);
}

struct Group {
  std::string name;
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t dirs() const { return (count + files_per_dir - 1) / files_per_dir; }
};

// Inode numbers say what they name: the kind in the top bits, then the group, then the
// directory or file index.
enum Kind : std::uint64_t { root_kind = 0, group_kind = 1, dir_kind = 2, file_kind = 3 };
constexpr fuse_ino_t make_ino(Kind kind, std::uint64_t group, std::uint64_t index) {
  return kind == root_kind ? FUSE_ROOT_ID : (std::uint64_t{kind} << 56) | (group << 40) | index;
}
Kind kind_of(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? root_kind : static_cast<Kind>(ino >> 56); }
std::uint64_t group_of(fuse_ino_t ino) { return (ino >> 40) & 0xFFFF; }
std::uint64_t index_of(fuse_ino_t ino) { return ino & ((std::uint64_t{1} << 40) - 1); }

struct PendingRead {
  timespec deadline;
  fuse_req_t req;
  fuse_ino_t ino;
  std::uint64_t offset;
  std::size_t size;
};

class LatencyFs {
 public:
  LatencyFs(std::vector<Group> groups, std::vector<unsigned char> patterns, long delay_ns)
      : groups_(std::move(groups)), patterns_(std::move(patterns)), delay_ns_(delay_ns) {
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (timer_fd_ < 0) die(std::string("timerfd_create: ") + std::strerror(errno));
  }
  ~LatencyFs() { ::close(timer_fd_); }
  LatencyFs(const LatencyFs&) = delete;
  LatencyFs& operator=(const LatencyFs&) = delete;

  const std::vector<Group>& groups() const { return groups_; }

  // Whether `ino` names something, and its attributes.
  bool attributes(fuse_ino_t ino, struct stat* st) const {
    std::memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_blksize = block_size;
    const std::uint64_t g = group_of(ino), i = index_of(ino);
    switch (kind_of(ino)) {
      case root_kind:
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2 + groups_.size();
        return true;
      case group_kind:
        if (g >= groups_.size() || i != 0) return false;
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2 + groups_[g].dirs();
        return true;
      case dir_kind:
        if (g >= groups_.size() || i >= groups_[g].dirs()) return false;
        st->st_mode = S_IFDIR | 0555;
        st->st_nlink = 2;
        return true;
      case file_kind:
        if (g >= groups_.size() || i >= groups_[g].count) return false;
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(groups_[g].size);
        st->st_blocks = static_cast<blkcnt_t>((groups_[g].size + 511) / 512);
        return true;
    }
    return false;
  }

  // The child `name` of directory `parent`, or 0.
  fuse_ino_t child(fuse_ino_t parent, std::string_view name) const {
    const std::uint64_t g = group_of(parent);
    switch (kind_of(parent)) {
      case root_kind:
        for (std::uint64_t k = 0; k < groups_.size(); ++k) {
          if (groups_[k].name == name) return make_ino(group_kind, k, 0);
        }
        return 0;
      case group_kind: {
        std::uint64_t d = 0;
        if (name.size() != 3 || !parse(name, d) || d >= groups_[g].dirs()) return 0;
        return make_ino(dir_kind, g, d);
      }
      case dir_kind: {
        std::uint64_t i = 0;
        if (name.size() != 6 || name[0] != 'f' || !parse(name.substr(1), i)) return 0;
        if (i / files_per_dir != index_of(parent) || i >= groups_[g].count) return 0;
        return make_ino(file_kind, g, i);
      }
      case file_kind:
        return 0;
    }
    return 0;
  }

  // Every entry of a directory, "." and ".." first, in readdir's order.
  std::vector<std::pair<std::string, fuse_ino_t>> entries(fuse_ino_t dir) const {
    const std::uint64_t g = group_of(dir);
    const fuse_ino_t parent = kind_of(dir) == dir_kind ? make_ino(group_kind, g, 0) : FUSE_ROOT_ID;
    std::vector<std::pair<std::string, fuse_ino_t>> out{{".", dir}, {"..", parent}};
    char name[32];
    switch (kind_of(dir)) {
      case root_kind:
        for (std::uint64_t k = 0; k < groups_.size(); ++k) {
          out.emplace_back(groups_[k].name, make_ino(group_kind, k, 0));
        }
        break;
      case group_kind:
        for (std::uint64_t d = 0; d < groups_[g].dirs(); ++d) {
          std::snprintf(name, sizeof name, "%03llu", static_cast<unsigned long long>(d));
          out.emplace_back(name, make_ino(dir_kind, g, d));
        }
        break;
      case dir_kind: {
        const std::uint64_t first = index_of(dir) * files_per_dir;
        const std::uint64_t last = std::min(groups_[g].count, first + files_per_dir);
        for (std::uint64_t i = first; i < last; ++i) {
          std::snprintf(name, sizeof name, "f%05llu", static_cast<unsigned long long>(i));
          out.emplace_back(name, make_ino(file_kind, g, i));
        }
        break;
      }
      case file_kind:
        break;
    }
    return out;
  }

  std::uint64_t file_size(fuse_ino_t ino) const { return groups_[group_of(ino)].size; }

  // Queues a read to be answered `delay` after now; the timer is armed when the queue
  // was empty, since an earlier read's deadline is otherwise the next one.
  void defer(fuse_req_t req, fuse_ino_t ino, std::uint64_t offset, std::size_t size) {
    PendingRead read{now_plus(delay_ns_), req, ino, offset, size};
    std::lock_guard lock(mutex_);
    pending_.push_back(read);
    if (pending_.size() == 1) arm(pending_.front().deadline);
  }

  // The timer thread: answers every read whose deadline has passed, then sleeps until
  // the next one's. Ends when `stop` is set and the timer fires.
  void answer_loop(const std::atomic<bool>& stop) {
    // The timer's expiry is not rounded up by the default 50 us of slack.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<unsigned char> buffer;
    std::vector<PendingRead> due;
    while (true) {
      std::uint64_t expirations = 0;
      if (::read(timer_fd_, &expirations, sizeof expirations) < 0 && errno != EINTR) {
        die(std::string("read timerfd: ") + std::strerror(errno));
      }
      if (stop.load(std::memory_order_acquire)) return;
      {
        std::lock_guard lock(mutex_);
        const timespec now = now_plus(0);
        while (!pending_.empty() && !later(pending_.front().deadline, now)) {
          due.push_back(pending_.front());
          pending_.pop_front();
        }
        if (!pending_.empty()) arm(pending_.front().deadline);
      }
      for (const PendingRead& read : due) {
        buffer.resize(read.size);
        fill(read.ino, read.offset, buffer.data(), read.size);
        fuse_reply_buf(read.req, reinterpret_cast<const char*>(buffer.data()), read.size);
      }
      due.clear();
    }
  }

  // Wakes the timer thread at once (to end it).
  void wake() { arm(now_plus(0)); }

 private:
  static bool parse(std::string_view text, std::uint64_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
  }

  static timespec now_plus(long ns) {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += ns % 1'000'000'000;
    t.tv_sec += ns / 1'000'000'000 + t.tv_nsec / 1'000'000'000;
    t.tv_nsec %= 1'000'000'000;
    return t;
  }

  static bool later(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
  }

  void arm(const timespec& deadline) {
    itimerspec expiry{};
    expiry.it_value = deadline;
    // An all-zero value would disarm the timer instead.
    if (expiry.it_value.tv_sec == 0 && expiry.it_value.tv_nsec == 0) expiry.it_value.tv_nsec = 1;
    if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &expiry, nullptr) < 0) {
      die(std::string("timerfd_settime: ") + std::strerror(errno));
    }
  }

  // The bytes [offset, offset + size) of file `ino`.
  void fill(fuse_ino_t ino, std::uint64_t offset, unsigned char* out, std::size_t size) const {
    const auto g = static_cast<std::uint32_t>(group_of(ino));
    const auto i = static_cast<std::uint32_t>(index_of(ino));
    std::array<unsigned char, block_size> block{};
    std::size_t done = 0;
    while (done < size) {
      const std::uint64_t position = offset + done;
      const std::uint64_t b = position / block_size;
      const std::size_t within = position % block_size;
      const std::size_t n = std::min(size - done, block_size - within);
      const std::uint64_t pattern = (7919ULL * g + 31ULL * i + b) & 0xFF;
      std::memcpy(block.data(), &g, 4);
      std::memcpy(block.data() + 4, &i, 4);
      std::memcpy(block.data() + 8, &b, 8);
      std::memcpy(block.data() + header_size, patterns_.data() + pattern * block_size + header_size,
                  block_size - header_size);
      std::memcpy(out + done, block.data() + within, n);
      done += n;
    }
  }

  std::vector<Group> groups_;
  std::vector<unsigned char> patterns_;
  long delay_ns_;
  int timer_fd_ = -1;
  std::mutex mutex_;
  std::deque<PendingRead> pending_;
};

LatencyFs& fs_of(fuse_req_t req) { return *static_cast<LatencyFs*>(fuse_req_userdata(req)); }

void reply_entry(fuse_req_t req, const LatencyFs& fs, fuse_ino_t ino) {
  fuse_entry_param entry{};
  entry.ino = ino;
  entry.attr_timeout = forever;
  entry.entry_timeout = forever;
  fs.attributes(ino, &entry.attr);
  fuse_reply_entry(req, &entry);
}

void op_init(void*, fuse_conn_info* conn) {
  // Hundreds of reads may wait at once; the kernel's default lets twelve.
  conn->max_background = 1024;
  conn->congestion_threshold = 768;
  // Requests of up to 1 MiB (the request size follows max_write), as a disk takes them.
  conn->max_write = 1024 * 1024;
  fuse_set_feature_flag(conn, FUSE_CAP_ASYNC_READ);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const LatencyFs& fs = fs_of(req);
  const fuse_ino_t ino = fs.child(parent, name);
  if (ino == 0) {
    // Misses are cached as long as hits: the tree never changes.
    fuse_entry_param negative{};
    negative.entry_timeout = forever;
    fuse_reply_entry(req, &negative);
    return;
  }
  reply_entry(req, fs, ino);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st{};
  if (!fs_of(req).attributes(ino, &st)) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  fuse_reply_attr(req, &st, forever);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  if (kind_of(ino) != file_kind) {
    fuse_reply_err(req, EISDIR);
    return;
  }
  fi->keep_cache = 1;  // what was read stays cached across opens: warm stays warm
  fuse_reply_open(req, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  LatencyFs& fs = fs_of(req);
  const std::uint64_t file_size = fs.file_size(ino);
  const auto start = static_cast<std::uint64_t>(offset);
  if (start >= file_size) {
    fuse_reply_buf(req, nullptr, 0);
    return;
  }
  fs.defer(req, ino, start, std::min<std::uint64_t>(size, file_size - start));
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
  const LatencyFs& fs = fs_of(req);
  struct stat st{};
  if (!fs.attributes(ino, &st) || !S_ISDIR(st.st_mode)) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  const auto entries = fs.entries(ino);
  std::vector<char> buffer(size);
  std::size_t used = 0;
  for (std::size_t k = static_cast<std::size_t>(offset); k < entries.size(); ++k) {
    struct stat entry_st{};
    entry_st.st_ino = entries[k].second;
    entry_st.st_mode = kind_of(entries[k].second) == file_kind ? S_IFREG : S_IFDIR;
    const std::size_t n = fuse_add_direntry(req, buffer.data() + used, size - used,
                                            entries[k].first.c_str(), &entry_st,
                                            static_cast<off_t>(k + 1));
    if (n > size - used) break;
    used += n;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

std::vector<Group> parse_groups(const std::string& text) {
  std::vector<Group> groups;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    const std::size_t a = item.find(':'), b = item.rfind(':');
    if (a == std::string::npos || a == b) die("--groups wants NAME:COUNT:SIZE, not " + item);
    Group g{item.substr(0, a), std::strtoull(item.c_str() + a + 1, nullptr, 10),
            std::strtoull(item.c_str() + b + 1, nullptr, 10)};
    if (g.name.empty() || g.count == 0 || g.count > 100000 || g.size == 0) die("bad group " + item);
    groups.push_back(g);
    start = end + 1;
  }
  if (groups.empty() || groups.size() > 0xFFFF) die("--groups names no group");
  return groups;
}

std::vector<unsigned char> read_patterns(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> data(256 * block_size);
  if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()))) {
    die("cannot read 1 MiB of patterns from " + path);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: latency_fs MOUNTPOINT --delay-us N --patterns FILE --groups NAME:COUNT:SIZE,...");
  const std::string mountpoint = argv[1];
  long delay_us = -1;
  std::string patterns, groups;
  for (int k = 2; k + 1 < argc; k += 2) {
    const std::string_view option = argv[k];
    if (option == "--delay-us") delay_us = std::strtol(argv[k + 1], nullptr, 10);
    else if (option == "--patterns") patterns = argv[k + 1];
    else if (option == "--groups") groups = argv[k + 1];
    else die("unknown option " + std::string(option));
  }
  if (delay_us < 0 || patterns.empty() || groups.empty()) die("--delay-us, --patterns and --groups are needed");

  // A benchmark killed outright must not leave the filesystem mounted: the program ends
  // (and unmounts) with the process that started it.
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) die("the parent is gone");

  LatencyFs fs(parse_groups(groups), read_patterns(patterns), delay_us * 1000);
  fuse_lowlevel_ops ops{};
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.getattr = op_getattr;
  ops.open = op_open;
  ops.read = op_read;
  ops.readdir = op_readdir;

  char name[] = "latency_fs";
  char opt[] = "-o";
  char options[] = "ro,fsname=latency_fs,subtype=latency,default_permissions";
  char* fuse_argv[] = {name, opt, options};
  fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &fs);
  if (se == nullptr) die("fuse_session_new failed");
  if (fuse_set_signal_handlers(se) != 0) die("cannot install signal handlers");
  if (fuse_session_mount(se, mountpoint.c_str()) != 0) die("cannot mount on " + mountpoint);
  std::printf("ready\n");
  std::fflush(stdout);

  std::atomic<bool> stop = false;
  std::thread timer([&fs, &stop] { fs.answer_loop(stop); });
  const int status = fuse_session_loop(se);
  stop.store(true, std::memory_order_release);
  fs.wake();
  timer.join();
  fuse_session_unmount(se);
  fuse_remove_signal_handlers(se);
  fuse_session_destroy(se);
  return status < 0 ? 1 : 0;
}
