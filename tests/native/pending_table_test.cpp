// The pending table checked against std::unordered_map under random operations. Its
// records here are EmptyOp and PathOp only: they hold no Python object, so no
// interpreter is needed.
#include "records/pending_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace uring {
namespace {

// What the model remembers of a stored record: its kind, and for a path its text and the
// address of its copy, which must not move while the table moves records around.
struct Expected {
  bool is_path;
  std::string text;
  std::uint64_t address;
};

class TableUnderTest {
 public:
  void insert(std::uint64_t key, bool as_path) {
    ASSERT_FALSE(model_.contains(key));
    if (as_path) {
      const std::string text = "/tmp/pending/" + std::to_string(key);
      auto path = to_kernel_path(text);
      ASSERT_TRUE(path.has_value());
      const std::uint64_t address = path->address();
      table_.insert(key, PathOp{std::move(*path)});
      model_[key] = {true, text, address};
    } else {
      table_.insert(key, EmptyOp{});
      model_[key] = {false, {}, 0};
    }
    ASSERT_EQ(table_.size(), model_.size());
  }

  // Removes `key` from both and checks the table handed back the record it was given.
  void remove(std::uint64_t key) {
    const std::size_t looked_up = table_.find(key);
    const auto wanted = model_.find(key);
    ASSERT_EQ(looked_up != PendingTable::absent, wanted != model_.end())
        << "find disagrees on " << key;
    if (looked_up != PendingTable::absent) {
      EXPECT_EQ(std::holds_alternative<PathOp>(table_.op_at(looked_up)), wanted->second.is_path)
          << key;
    }
    std::optional<PendingOp> got = table_.remove(key);
    if (wanted == model_.end()) {
      ASSERT_FALSE(got.has_value()) << "absent key " << key << " was found";
    } else {
      ASSERT_TRUE(got.has_value()) << "key " << key << " was lost";
      const Expected& e = wanted->second;
      if (e.is_path) {
        const PathOp* op = std::get_if<PathOp>(&*got);
        ASSERT_NE(op, nullptr) << "key " << key << " came back as another record";
        EXPECT_EQ(op->path.c_str(), e.text);
        EXPECT_EQ(op->path.address(), e.address) << "the path copy moved";
      } else {
        ASSERT_TRUE(std::holds_alternative<EmptyOp>(*got)) << "key " << key;
      }
      model_.erase(wanted);
    }
    ASSERT_EQ(table_.size(), model_.size());
  }

  // Some stored key, chosen at random.
  std::uint64_t any_key(std::mt19937_64& random) const {
    auto it = model_.begin();
    std::advance(it, std::uniform_int_distribution<std::size_t>(0, model_.size() - 1)(random));
    return it->first;
  }

  std::size_t size() const { return model_.size(); }
  std::vector<std::uint64_t> keys() const {
    std::vector<std::uint64_t> all;
    for (const auto& [key, expected] : model_) all.push_back(key);
    return all;
  }
  PendingTable& table() { return table_; }

 private:
  PendingTable table_;
  std::unordered_map<std::uint64_t, Expected> model_;
};

TEST(PendingTable, MatchesAMapUnderRandomInsertsAndRemovals) {
  std::mt19937_64 random(20240611);
  auto coin = [&random] { return (random() & 1) != 0; };
  TableUnderTest t;

  // Absent keys on an empty table.
  ASSERT_NO_FATAL_FAILURE(t.remove(0));
  ASSERT_NO_FATAL_FAILURE(t.remove(1));

  // Issued keys, as the ring hands them out, plus a few from the ends of the range.
  std::uint64_t next_key = 1;
  for (std::uint64_t edge : {0ull, ~0ull, 1ull << 63}) {
    ASSERT_NO_FATAL_FAILURE(t.insert(edge, coin()));
  }

  // Churn at the first table's load limit (half of its 64 slots): probe runs are long
  // and often wrap past the last slot, so removals shift members back across the end.
  for (int step = 0; step < 20'000; ++step) {
    if (t.size() < 32 && (t.size() < 20 || coin())) {
      ASSERT_NO_FATAL_FAILURE(t.insert(next_key++, coin()));
    } else {
      ASSERT_NO_FATAL_FAILURE(t.remove(t.any_key(random)));
    }
    if (step % 16 == 0) {
      // A key removed before, a key never issued.
      ASSERT_NO_FATAL_FAILURE(t.remove(next_key - 1 - random() % 32));
      ASSERT_NO_FATAL_FAILURE(t.remove(next_key + random() % 1000));
    }
  }

  // Growth far past the initial capacity, with removals mixed in.
  for (int step = 0; step < 6'000; ++step) {
    if (step % 3 == 2) {
      ASSERT_NO_FATAL_FAILURE(t.remove(t.any_key(random)));
    } else {
      ASSERT_NO_FATAL_FAILURE(t.insert(next_key++, coin()));
    }
  }
  ASSERT_GT(t.size(), 2'000u);

  // Every record is visited once.
  std::vector<std::uint64_t> keys = t.keys();
  std::vector<std::uint64_t> visited;
  t.table().for_each_key([&](std::uint64_t key) { visited.push_back(key); });
  std::ranges::sort(keys);
  std::ranges::sort(visited);
  EXPECT_EQ(visited, keys);

  // Drain in random order; every record comes back exactly once.
  std::shuffle(keys.begin(), keys.end(), random);
  for (std::uint64_t key : keys) {
    ASSERT_NO_FATAL_FAILURE(t.remove(key));
    if (key % 64 == 0) {
      ASSERT_NO_FATAL_FAILURE(t.remove(key));  // gone now
    }
  }
  EXPECT_EQ(t.table().size(), 0u);

  // The emptied, grown table takes records again.
  ASSERT_NO_FATAL_FAILURE(t.insert(next_key, true));
  ASSERT_NO_FATAL_FAILURE(t.remove(next_key));
}

TEST(PendingTable, MovedTableKeepsItsRecords) {
  PendingTable original;
  original.insert(7, EmptyOp{});
  original.insert(8, PathOp{*to_kernel_path("a")});
  PendingTable moved(std::move(original));
  EXPECT_EQ(original.size(), 0u);
  EXPECT_EQ(moved.size(), 2u);
  auto path = moved.remove(8);
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(std::holds_alternative<PathOp>(*path));
  EXPECT_STREQ(std::get<PathOp>(*path).path.c_str(), "a");
  EXPECT_TRUE(moved.remove(7).has_value());
  EXPECT_EQ(moved.size(), 0u);
}

TEST(PendingTable, ReleaseAllEmptiesTheTable) {
  PendingTable table;
  for (std::uint64_t key = 1; key <= 100; ++key) {
    table.insert(key, PathOp{*to_kernel_path(std::to_string(key))});
  }
  table.release_all();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.remove(1).has_value());
}

}  // namespace
}  // namespace uring
