// Unit test of the code-object table behind traceback entries, run with an embedded interpreter:
// its entries are real code objects, so reference counts show what the table holds.
#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "module/code_table.h"
#include "module/failure.h"
#include "module/module_init.h"

#ifndef TARNWICK_TEST_PYTHON_HOME
#error "TARNWICK_TEST_PYTHON_HOME must name the interpreter's prefix"
#endif

namespace {

using tarnwick::CodeTable;
using tarnwick::Ref;

// A new code object whose first line tells it apart.
Ref new_code(int line) {
  return Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty("f", "g", line)));
}

int first_line(PyObject* code) { return reinterpret_cast<PyCodeObject*>(code)->co_firstlineno; }

// A table that gives back everything it holds when the test ends.
class TableTest : public ::testing::Test {
 protected:
  void TearDown() override { table.release_all(); }

  // The table's keys, in table order.
  std::vector<int> keys() const {
    std::vector<int> result;
    for (int i = 0; i < table.count(); i++) result.push_back(table.key_at(i));
    return result;
  }

  CodeTable table;
};

// Distinct nonzero keys in shuffled order: negated implementation positions and plain line numbers,
// as the module uses them.
std::vector<int> shuffled_keys(int how_many, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> positions(1, 99999);
  std::set<int> chosen;
  for (int line = 1; line <= 43 && static_cast<int>(chosen.size()) < how_many / 4; line++) chosen.insert(line);
  while (static_cast<int>(chosen.size()) < how_many) {
    int key = positions(random);
    chosen.insert(random() % 2 ? -key : key);
  }
  std::vector<int> keys(chosen.begin(), chosen.end());
  std::shuffle(keys.begin(), keys.end(), random);
  return keys;
}

TEST_F(TableTest, NewTableFindsNothing) {
  EXPECT_EQ(table.count(), 0);
  for (int key : {0, 1, -1, 26, -20572}) EXPECT_FALSE(table.find(key)) << key;
}

TEST_F(TableTest, ShuffledKeysAreAllFoundAndKeptSorted) {
  const std::vector<int> keys_in = shuffled_keys(300, 20240611u);
  std::vector<Ref> codes;
  std::vector<Py_ssize_t> counts;
  for (size_t i = 0; i < keys_in.size(); i++) {
    codes.push_back(new_code(static_cast<int>(i) + 1));
    ASSERT_TRUE(codes.back());
    counts.push_back(Py_REFCNT(codes.back().get()));
  }

  for (size_t n = 0; n < keys_in.size(); n++) {
    table.insert(keys_in[n], codes[n].get());
    ASSERT_EQ(table.count(), static_cast<int>(n) + 1) << "after inserting " << keys_in[n];

    std::vector<int> want(keys_in.begin(), keys_in.begin() + n + 1);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(keys(), want) << "after inserting " << keys_in[n];

    for (size_t j = 0; j <= n; j++) {
      Ref found = table.find(keys_in[j]);
      ASSERT_EQ(found.get(), codes[j].get()) << "key " << keys_in[j] << " with " << n + 1 << " entries";
    }
  }
  EXPECT_GT(table.count(), 128);

  // The table holds one reference to each code object.
  for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(Py_REFCNT(codes[i].get()), counts[i] + 1) << keys_in[i];
  table.release_all();
  EXPECT_EQ(table.count(), 0);
  for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(Py_REFCNT(codes[i].get()), counts[i]) << keys_in[i];
}

// Growth with every insertion at one end: each new key above the last, or below the first.
TEST_F(TableTest, GrowsAtEitherEnd) {
  for (int direction : {1, -1}) {
    std::vector<Ref> codes;
    for (int n = 1; n <= 140; n++) {
      codes.push_back(new_code(n));
      table.insert(direction * n, codes.back().get());
      ASSERT_EQ(table.count(), n);
      ASSERT_EQ(table.key_at(direction > 0 ? n - 1 : 0), direction * n);
      for (int j = 1; j <= n; j++) {
        Ref found = table.find(direction * j);
        ASSERT_EQ(found.get(), codes[j - 1].get()) << "key " << direction * j << " with " << n << " entries";
      }
    }
    std::vector<int> sorted = keys();
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    table.release_all();
  }
}

TEST_F(TableTest, KeysNeverInsertedMiss) {
  std::vector<Ref> codes;
  for (int key = -300; key <= 300; key += 4) {  // multiples of four
    if (key == 0) continue;
    codes.push_back(new_code(1));
    table.insert(key, codes.back().get());
  }
  ASSERT_EQ(table.count(), 150);
  for (int key = -310; key <= 310; key++) {
    bool stored = key != 0 && key % 4 == 0 && key >= -300 && key <= 300;
    EXPECT_EQ(static_cast<bool>(table.find(key)), stored) << key;
  }
  EXPECT_FALSE(table.find(-2147483647));
  EXPECT_FALSE(table.find(2147483647));
}

TEST_F(TableTest, KeyZeroIsNeverStored) {
  Ref code = new_code(7);
  Py_ssize_t before = Py_REFCNT(code.get());

  table.insert(0, code.get());  // into no table yet
  EXPECT_EQ(table.count(), 0);
  EXPECT_FALSE(table.find(0));
  EXPECT_EQ(Py_REFCNT(code.get()), before);

  std::vector<Ref> others;
  for (int key : {-5, 3, -1, 9}) {
    others.push_back(new_code(key + 100));
    table.insert(key, others.back().get());
  }
  table.insert(0, code.get());  // into a table that has keys on both sides of 0
  EXPECT_EQ(table.count(), 4);
  EXPECT_EQ(keys(), (std::vector<int>{-5, -1, 3, 9}));
  EXPECT_FALSE(table.find(0));
  EXPECT_EQ(Py_REFCNT(code.get()), before);
}

TEST_F(TableTest, FindGivesANewReference) {
  Ref code = new_code(29);
  table.insert(29, code.get());
  Py_ssize_t stored = Py_REFCNT(code.get());
  {
    Ref found = table.find(29);
    ASSERT_EQ(found.get(), code.get());
    EXPECT_EQ(Py_REFCNT(code.get()), stored + 1);
  }
  EXPECT_EQ(Py_REFCNT(code.get()), stored);
}

// Whether the weak reference `watch` still reaches `target` (Py_None once its object is gone): the
// weak reference called, as Python code calls it.
bool reaches(PyObject* watch, PyObject* target) {
  Ref now = Ref::steal(PyObject_CallObject(watch, nullptr));
  return now.get() == target;
}

TEST_F(TableTest, TableKeepsItsOwnReference) {
  // The only reference left to the code object is the table's.
  PyObject* code = reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(tarnwick::kJobSourceName, tarnwick::kInitFunctionName, 41));
  ASSERT_TRUE(code);
  Ref watch = Ref::steal(PyWeakref_NewRef(code, nullptr));
  ASSERT_TRUE(watch);
  table.insert(-20572, code);
  Py_DECREF(code);
  EXPECT_TRUE(reaches(watch.get(), code));
  EXPECT_EQ(Py_REFCNT(code), 1);
  {
    Ref found = table.find(-20572);
    ASSERT_EQ(found.get(), code);
    EXPECT_EQ(first_line(found.get()), 41);
  }
  table.release_all();
  EXPECT_TRUE(reaches(watch.get(), Py_None));  // freed with the table's reference
}

TEST_F(TableTest, ReplacingAKeyReleasesTheOldCodeObject) {
  std::vector<Ref> fill;
  for (int key = -100; key <= 100; key++) {
    if (key == 0) continue;
    fill.push_back(new_code(1));
    table.insert(key * 10, fill.back().get());
  }
  ASSERT_EQ(table.count(), 200);
  for (int key : {-1000, -10, 10, 370, 1000}) {  // first, around 0, inside, last
    Ref old_code = table.find(key);
    ASSERT_TRUE(old_code) << key;
    Py_ssize_t old_count = Py_REFCNT(old_code.get());
    Ref new_code_object = new_code(key + 5000);
    Py_ssize_t new_count = Py_REFCNT(new_code_object.get());

    table.insert(key, new_code_object.get());
    EXPECT_EQ(table.count(), 200) << key;
    EXPECT_EQ(Py_REFCNT(old_code.get()), old_count - 1) << key;
    EXPECT_EQ(Py_REFCNT(new_code_object.get()), new_count + 1) << key;
    Ref found = table.find(key);
    EXPECT_EQ(found.get(), new_code_object.get()) << key;
  }
  std::vector<int> sorted = keys();
  EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
}

TEST_F(TableTest, ReplacingWithTheSameCodeObjectKeepsIt) {
  PyObject* code = reinterpret_cast<PyObject*>(PyCode_NewEmpty("f", "g", 8));
  ASSERT_TRUE(code);
  table.insert(8, code);
  Py_DECREF(code);  // the table's reference is the only one
  table.insert(8, code);
  EXPECT_EQ(table.count(), 1);
  EXPECT_EQ(Py_REFCNT(code), 1);
  Ref found = table.find(8);
  ASSERT_EQ(found.get(), code);
  EXPECT_EQ(first_line(found.get()), 8);
}

TEST_F(TableTest, ReleasedTableStartsAgain) {
  Ref first = new_code(1);
  Ref second = new_code(2);
  Py_ssize_t before = Py_REFCNT(first.get());
  table.insert(7, first.get());
  table.release_all();
  EXPECT_EQ(Py_REFCNT(first.get()), before);
  EXPECT_EQ(table.count(), 0);
  EXPECT_FALSE(table.find(7));
  table.insert(7, second.get());
  EXPECT_EQ(table.count(), 1);
  Ref found = table.find(7);
  EXPECT_EQ(found.get(), second.get());
}

// Starts the interpreter from its own prefix, without site and signal handlers: the tests need
// only code objects. 3.x is configured through PyConfig (its home is a wide string, and the older
// calls are deprecated from 3.11); 2.7 has only the global settings.
bool start_interpreter() {
#if PY_MAJOR_VERSION >= 3
  PyConfig config;
  PyConfig_InitIsolatedConfig(&config);
  config.site_import = 0;
  config.install_signal_handlers = 0;
  PyStatus status = PyConfig_SetBytesString(&config, &config.home, TARNWICK_TEST_PYTHON_HOME);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    std::fprintf(stderr, "cannot start the interpreter from %s: %s\n", TARNWICK_TEST_PYTHON_HOME,
                 status.err_msg ? status.err_msg : "(no message)");
    return false;
  }
  return true;
#else
  static char home[] = TARNWICK_TEST_PYTHON_HOME;
  Py_SetPythonHome(home);
  Py_NoSiteFlag = 1;
  Py_InitializeEx(0);
  return true;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!start_interpreter()) return 1;
  int result = RUN_ALL_TESTS();
  Py_Finalize();
  return result;
}
