// Every builder must produce the whole 64-byte entry: the fields its operation uses with
// the kernel's encoding, and zero everywhere else. Each case compares the built entry
// byte for byte with one written out field by field from a zeroed entry, using the
// kernel's numeric values rather than the header's names.
#include "kernel/submission/descriptor_entries.h"
#include "kernel/paths/path_entries.h"
#include "kernel/slots/slot_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace uring {
namespace {

// The byte comparison and the field table below both rest on this size.
static_assert(sizeof(io_uring_sqe) == 64);

// memset clears every byte, unions and padding included, so whatever `fill` leaves alone is
// expected to be zero in the built entry.
template <class Fill>
io_uring_sqe entry(Fill fill) {
  io_uring_sqe sqe;
  std::memset(&sqe, 0, sizeof sqe);
  fill(sqe);
  return sqe;
}

// The entry's layout in the kernel ABI, so a mismatch names the field it is in.
struct Field {
  const char* name;
  std::size_t offset;
  std::size_t size;
};
// The fields cover offsets 0 to 63 without a gap, the last being 56 + 8 = 64, so a difference in
// any byte falls in a named field. Members that share a union share a row.
constexpr Field entry_fields[] = {
    {"opcode", 0, 1},      {"flags", 1, 1},        {"ioprio", 2, 2},
    {"fd", 4, 4},          {"off/addr2", 8, 8},    {"addr", 16, 8},
    {"len", 24, 4},        {"op flags", 28, 4},    {"user_data", 32, 8},
    {"buf_index", 40, 2},  {"personality", 42, 2}, {"file_index", 44, 4},
    {"addr3", 48, 8},      {"tail", 56, 8},
};

std::uint64_t field_value(const io_uring_sqe& sqe, const Field& field) {
  std::uint64_t value = 0;
  // Fields are 1 to 8 bytes wide, so the copy fits in `value`; the bytes it does not reach stay 0.
  // On a little-endian host the result is the field's number.
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&sqe) + field.offset, field.size);
  return value;
}

// The verdict comes from comparing all 64 bytes; the walk over the fields only explains a failure.
testing::AssertionResult same_entry(const io_uring_sqe& built, const io_uring_sqe& expected) {
  if (std::memcmp(&built, &expected, sizeof built) == 0) return testing::AssertionSuccess();
  std::ostringstream differences;
  for (const Field& field : entry_fields) {
    const std::uint64_t got = field_value(built, field);
    const std::uint64_t want = field_value(expected, field);
    if (got != want) {
      differences << "\n  " << field.name << ": built 0x" << std::hex << got << ", expected 0x"
                  << want << std::dec;
    }
  }
  return testing::AssertionFailure() << "entries differ:" << differences.str();
}

constexpr std::uint64_t ud = 0x0102'0304'0506'0708;  // every byte distinct
constexpr std::uint64_t buffer = 0x7f00'1122'3344'5560;
// The addresses in these cases are plain numbers that nothing dereferences. They differ from one
// another, so a builder that swaps two of them fails.
constexpr std::uint64_t path = 0x5555'0000'1111'2220;
constexpr std::uint64_t path2 = 0x5555'0000'3333'4440;
constexpr std::uint64_t statx_buffer = 0x5555'0000'5555'6660;
constexpr std::uint64_t max_offset = ~0ull;
// The length at which the read builders change their flags; the cases sit on it and one byte
// below.
constexpr std::uint32_t MiB = 1'048'576;

// Both entries are built when the parameters are generated, before the test body runs. `name` ends
// up in the test's name, so GoogleTest needs it to be unique within its suite and free of spaces
// and punctuation.
struct EntryCase {
  std::string name;
  io_uring_sqe built;
  io_uring_sqe expected;
};

std::vector<EntryCase> descriptor_cases() {
  return {
      {"ReadBelowOneMiBRunsInline", read_sqe(ud, 5, max_offset, buffer, MiB - 1),
       entry([](io_uring_sqe& e) {
         // `flags` stays 0 here: 1048575 bytes is the longest read that is still tried inline.
         e.opcode = 22;
         e.fd = 5;
         e.off = max_offset;
         e.addr = buffer;
         e.len = MiB - 1;
         e.user_data = ud;
       })},
      {"ReadOfOneMiBIsAsync", read_sqe(ud, 5, 4096, buffer, MiB), entry([](io_uring_sqe& e) {
         e.opcode = 22;
         // 16 is IOSQE_ASYNC, which sends the read straight to the kernel's workers. It appears at
         // exactly 1048576 bytes.
         e.flags = 16;
         e.fd = 5;
         e.off = 4096;
         e.addr = buffer;
         e.len = MiB;
         e.user_data = ud;
       })},
      {"ReadOfMaximalLengthIsAsync", read_sqe(ud, -1, 0, buffer, 0xFFFF'FFFFu),
       entry([](io_uring_sqe& e) {
         e.opcode = 22;
         // The length has to be compared as unsigned: taken as a signed 32-bit number it would be
         // -1, fall below one MiB and lose the flag.
         e.flags = 16;
         e.fd = -1;
         e.addr = buffer;
         e.len = 0xFFFF'FFFFu;
         e.user_data = ud;
       })},
      {"ReadOfZeroBytes", read_sqe(ud, 5, 0, buffer, 0), entry([](io_uring_sqe& e) {
         e.opcode = 22;
         e.fd = 5;
         e.addr = buffer;
         e.user_data = ud;
       })},
      {"WriteIsNeverAsync", write_sqe(ud, 6, max_offset, buffer, 0xFFFF'FFFFu),
       entry([](io_uring_sqe& e) {
         // Writes have no size threshold, so even the longest one keeps `flags` at 0.
         e.opcode = 23;
         e.fd = 6;
         e.off = max_offset;
         e.addr = buffer;
         e.len = 0xFFFF'FFFFu;
         e.user_data = ud;
       })},
      {"Writev", writev_sqe(ud, 7, 100, buffer, 3), entry([](io_uring_sqe& e) {
         e.opcode = 2;
         e.fd = 7;
         e.off = 100;
         e.addr = buffer;
         // For a vectored write `len` counts the iovecs, not the bytes, and `addr` points to their
         // array.
         e.len = 3;
         e.user_data = ud;
       })},
      {"WritevOfNoBuffers", writev_sqe(ud, 7, 0, 0, 0), entry([](io_uring_sqe& e) {
         // This is the entry that submit_writev builds for an empty list: no array and a count of
         // 0.
         e.opcode = 2;
         e.fd = 7;
         e.user_data = ud;
       })},
      {"Close", close_sqe(ud, -1), entry([](io_uring_sqe& e) {
         e.opcode = 19;
         // The builder passes a bad descriptor on unchanged and leaves its refusal to the kernel.
         e.fd = -1;
         e.user_data = ud;
       })},
      {"Fsync", fsync_sqe(ud, 9, false), entry([](io_uring_sqe& e) {
         e.opcode = 3;
         e.fd = 9;
         e.user_data = ud;
       })},
      {"Fdatasync", fsync_sqe(ud, 9, true), entry([](io_uring_sqe& e) {
         e.opcode = 3;
         e.fd = 9;
         // The flag bit is the sole difference from a full fsync; the opcode is the same.
         e.fsync_flags = 1;
         e.user_data = ud;
       })},
      {"FtruncateCarriesLengthInOff", ftruncate_sqe(ud, 9, 1ull << 63),
       entry([](io_uring_sqe& e) {
         e.opcode = 55;
         e.fd = 9;
         // The length is 64 bits wide and would not fit in `len`; bit 63 shows that nothing is cut
         // off.
         e.off = 1ull << 63;
         e.user_data = ud;
       })},
      {"FtruncateToZero", ftruncate_sqe(ud, 9, 0), entry([](io_uring_sqe& e) {
         e.opcode = 55;
         e.fd = 9;
         e.user_data = ud;
       })},
      {"CancelNamesTargetInAddr", cancel_sqe(ud, 0xFFFF'FFFF'FFFF'FFFEull),
       entry([](io_uring_sqe& e) {
         e.opcode = 14;
         e.fd = -1;
         // The target goes in `addr`, while `user_data` stays the cancel's own. Mixing the two up
         // would cancel the wrong operation.
         e.addr = 0xFFFF'FFFF'FFFF'FFFEull;
         e.user_data = ud;
       })},
  };
}

std::vector<EntryCase> path_cases() {
  return {
      {"Open", open_sqe(ud, path, 0x80241, 0644), entry([](io_uring_sqe& e) {
         e.opcode = 18;
         // -100 is AT_FDCWD, so a relative path starts from the working directory. The mode
         // travels in `len`.
         e.fd = -100;
         e.addr = path;
         e.len = 0644;
         e.open_flags = 0x80241;
         e.user_data = ud;
       })},
      {"OpenKeepsNegativeFlagBits", open_sqe(ud, path, INT32_MIN, 0xFFFF'FFFFu),
       entry([](io_uring_sqe& e) {
         e.opcode = 18;
         e.fd = -100;
         e.addr = path;
         e.len = 0xFFFF'FFFFu;
         // INT32_MIN keeps its bit pattern when the signed flags become unsigned: only bit 31 is
         // set.
         e.open_flags = 0x8000'0000u;
         e.user_data = ud;
       })},
      {"StatxFollowingLinks", path_statx_sqe(ud, path, statx_buffer, true),
       entry([](io_uring_sqe& e) {
         e.opcode = 21;
         e.fd = -100;
         // statx returns its data through memory, and the address of that memory goes in `off`;
         // `len` carries the mask of wanted fields.
         e.off = statx_buffer;
         e.addr = path;
         e.len = 0x7FF;
         e.user_data = ud;
       })},
      {"StatxNotFollowingLinks", path_statx_sqe(ud, path, statx_buffer, false),
       entry([](io_uring_sqe& e) {
         e.opcode = 21;
         e.fd = -100;
         e.off = statx_buffer;
         e.addr = path;
         e.len = 0x7FF;
         // 0x100 is AT_SYMLINK_NOFOLLOW, set only when links are not followed.
         e.statx_flags = 0x100;
         e.user_data = ud;
       })},
      {"StatxOfDescriptor", fd_statx_sqe(ud, 12, path, statx_buffer), entry([](io_uring_sqe& e) {
         e.opcode = 21;
         e.fd = 12;
         e.off = statx_buffer;
         e.addr = path;
         e.len = 0x7FF;
         // 0x1000 is AT_EMPTY_PATH: with an empty path, statx describes the descriptor in `fd`
         // itself.
         e.statx_flags = 0x1000;
         e.user_data = ud;
       })},
      {"Mkdir", mkdir_sqe(ud, path, 511), entry([](io_uring_sqe& e) {
         e.opcode = 37;
         e.fd = -100;
         e.addr = path;
         // 511 is 0777 in octal.
         e.len = 511;
         e.user_data = ud;
       })},
      {"Unlink", unlink_sqe(ud, path, false), entry([](io_uring_sqe& e) {
         e.opcode = 36;
         e.fd = -100;
         e.addr = path;
         e.user_data = ud;
       })},
      {"Rmdir", unlink_sqe(ud, path, true), entry([](io_uring_sqe& e) {
         e.opcode = 36;
         e.fd = -100;
         e.addr = path;
         // 0x200 is AT_REMOVEDIR. Rmdir shares the unlink opcode, and without this flag the kernel
         // would refuse a directory.
         e.unlink_flags = 0x200;
         e.user_data = ud;
       })},
      {"RenameSecondPathInAddr2", rename_sqe(ud, path, path2), entry([](io_uring_sqe& e) {
         e.opcode = 35;
         e.fd = -100;
         e.addr = path;
         e.addr2 = path2;
         e.len = 0xFFFF'FF9Cu;  // -100, the directory of the second path
         e.user_data = ud;
       })},
      {"LinkSecondPathInAddr2", link_sqe(ud, path, path2), entry([](io_uring_sqe& e) {
         e.opcode = 39;
         e.fd = -100;
         e.addr = path;
         e.addr2 = path2;
         e.len = 0xFFFF'FF9Cu;
         e.user_data = ud;
       })},
      {"SymlinkTakesNoSecondDirectory", symlink_sqe(ud, path, path2),
       entry([](io_uring_sqe& e) {
         // The link's target is stored as text and not looked up, so only the new path needs a
         // directory, and `len` must stay 0.
         e.opcode = 38;
         e.fd = -100;
         e.addr = path;
         e.addr2 = path2;
         e.user_data = ud;
       })},
  };
}

std::vector<EntryCase> slot_cases() {
  return {
      {"ChainOpenIsLinkedIntoSlotPlusOne", chain_open_sqe(ud, path, 0x80000, 0, 3),
       entry([](io_uring_sqe& e) {
         e.opcode = 18;
         // 4 is IOSQE_IO_LINK: the next entry waits for this open and is cancelled if it fails.
         e.flags = 4;
         e.fd = -100;
         e.addr = path;
         e.open_flags = 0x80000;
         // Slot 3 travels as 4, since a file_index of 0 asks for an ordinary descriptor.
         e.file_index = 4;
         e.user_data = ud;
       })},
      {"ChainOpenIntoHighestValidSlot", chain_open_sqe(ud, path, 0, 0600, 4'294'967'293u),
       entry([](io_uring_sqe& e) {
         e.opcode = 18;
         e.flags = 4;
         e.fd = -100;
         e.addr = path;
         e.len = 0600;
         // The highest slot gives 4294967294, one short of the all-ones value that asks for any
         // free slot.
         e.file_index = 4'294'967'294u;
         e.user_data = ud;
       })},
      {"ChainReadThroughSlot", chain_read_sqe(ud, 3, buffer, 4096), entry([](io_uring_sqe& e) {
         e.opcode = 22;
         // 1 is IOSQE_FIXED_FILE, which makes `fd` a slot number, here without the + 1. The link
         // flag is absent because the read ends the chain.
         e.flags = 1;
         e.fd = 3;
         e.addr = buffer;
         e.len = 4096;
         e.user_data = ud;
       })},
      {"ChainReadOfOneMiBIsNotAsync", chain_read_sqe(ud, 3, buffer, MiB),
       entry([](io_uring_sqe& e) {
         e.opcode = 22;
         // Unlike a standalone read of this size, the chained one does not get the async flag.
         e.flags = 1;
         e.fd = 3;
         e.addr = buffer;
         e.len = MiB;
         e.user_data = ud;
       })},
      {"FixedReadBelowOneMiB", fixed_read_sqe(ud, 3, max_offset, buffer, MiB - 1),
       entry([](io_uring_sqe& e) {
         e.opcode = 22;
         e.flags = 1;
         e.fd = 3;
         e.off = max_offset;
         e.addr = buffer;
         e.len = MiB - 1;
         e.user_data = ud;
       })},
      {"FixedReadOfOneMiBIsAsync", fixed_read_sqe(ud, 3, 8192, buffer, MiB),
       entry([](io_uring_sqe& e) {
         e.opcode = 22;
         // 17 is 16 + 1: async and fixed file together.
         e.flags = 17;
         e.fd = 3;
         e.off = 8192;
         e.addr = buffer;
         e.len = MiB;
         e.user_data = ud;
       })},
      {"FixedReadOfAnySlotGoesInFd", fixed_read_sqe(ud, 0xFFFF'FFFFu, 0, buffer, 1),
       entry([](io_uring_sqe& e) {
         e.opcode = 22;
         e.flags = 1;
         // `fd` is signed, so slot 0xFFFFFFFF reads as -1 with the same bits. This builder does no
         // range check.
         e.fd = -1;
         e.addr = buffer;
         e.len = 1;
         e.user_data = ud;
       })},
      {"FixedWriteIsNeverAsync", fixed_write_sqe(ud, 3, 8192, buffer, MiB),
       entry([](io_uring_sqe& e) {
         e.opcode = 23;
         e.flags = 1;
         e.fd = 3;
         e.off = 8192;
         e.addr = buffer;
         e.len = MiB;
         e.user_data = ud;
       })},
      {"ChainWriteAtOffsetZero", fixed_write_sqe(ud, 511, 0, buffer, 0),
       entry([](io_uring_sqe& e) {
         // submit_open_write uses this same builder for the second half of its chain, with the
         // offset fixed at 0.
         e.opcode = 23;
         e.flags = 1;
         e.fd = 511;
         e.addr = buffer;
         e.user_data = ud;
       })},
      {"FixedCloseOfSlotZero", fixed_close_sqe(ud, 0), entry([](io_uring_sqe& e) {
         e.opcode = 19;
         // Slot 0 becomes 1. Left at 0, the entry would close ordinary descriptor 0, as `fd` is
         // zero too.
         e.file_index = 1;
         e.user_data = ud;
       })},
      {"FixedCloseOfHighestValidSlot", fixed_close_sqe(ud, 4'294'967'293u),
       entry([](io_uring_sqe& e) {
         e.opcode = 19;
         e.file_index = 4'294'967'294u;
         e.user_data = ud;
       })},
  };
}

// GoogleTest finds this through the namespace of EntryCase; without it a failure would dump the
// raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

class EntryBuilder : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryBuilder, BuildsTheWholeEntry) {
  EXPECT_TRUE(same_entry(GetParam().built, GetParam().expected));
}

// Gives names such as Descriptor/EntryBuilder.BuildsTheWholeEntry/Close in place of a running
// index.
std::string case_name(const testing::TestParamInfo<EntryCase>& case_info) {
  return case_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Descriptor, EntryBuilder, testing::ValuesIn(descriptor_cases()),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Path, EntryBuilder, testing::ValuesIn(path_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Slot, EntryBuilder, testing::ValuesIn(slot_cases()), case_name);

// A slot travels as slot + 1, which must neither wrap to 0 (an ordinary descriptor) nor
// become the all-ones "pick any free slot" value.
TEST(EntryLength, ClampsBuffersOfFourGibibytesAndMoreInsteadOfWrapping) {
  EXPECT_EQ(entry_length(0), 0u);
  EXPECT_EQ(entry_length(4'294'967'295ull), 4'294'967'295u);
  // One past the 32-bit range: truncation would give 0 and turn a huge write into an empty one.
  EXPECT_EQ(entry_length(4'294'967'296ull), 4'294'967'295u);
  EXPECT_EQ(entry_length(4'294'967'306ull), 4'294'967'295u);  // not 10
}

TEST(ValidSlot, RefusesSlotsWhoseIndexWouldWrapOrMeanAnySlot) {
  struct Case {
    std::uint32_t slot;
    bool valid;
  };
  // Slot + 1 decides: 4294967293 gives 4294967294 and passes, 4294967294 gives the all-ones value,
  // and 4294967295 wraps to 0.
  for (const Case c : {Case{0, true}, Case{511, true}, Case{4'294'967'293u, true},
                       Case{4'294'967'294u, false}, Case{4'294'967'295u, false}}) {
    EXPECT_EQ(valid_slot(c.slot), c.valid) << "slot " << c.slot;
  }
}

}  // namespace
}  // namespace uring
