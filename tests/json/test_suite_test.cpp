// The public JSONTestSuite corpus: every y_ file accepted, every n_ file rejected, and
// every i_ file (implementation-defined) answered one way or the other without a crash.
#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(JsonTestSuite, AcceptsYRejectsNAndSurvivesI) {
  const fs::path dir = fs::path(KORVANE_TESTDATA_DIR) / "JSONTestSuite" / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  size_t y = 0, n = 0, i = 0;
  for (const auto& p : files) {
    const std::string name = p.filename().string();
    const std::string text = slurp(p);
    auto v = json::parse(text);
    if (name.rfind("y_", 0) == 0) {
      ++y;
      EXPECT_TRUE(v) << name << ": " << (v ? "" : v.error().message());
    } else if (name.rfind("n_", 0) == 0) {
      ++n;
      EXPECT_FALSE(v) << name << " was accepted";
    } else if (name.rfind("i_", 0) == 0) {
      ++i;
      if (v) (void)json::to_compact(*v);  // whatever was accepted can be written back
    }
  }
  EXPECT_EQ(y, 95u);
  EXPECT_EQ(n, 188u);
  EXPECT_EQ(i, 35u);

  // Very deep nesting of both kinds is refused without exhausting the stack.
  for (const std::string& open : {std::string("["), std::string("{\"a\":")}) {
    std::string deep;
    for (int k = 0; k < 10000; ++k) deep += open;
    auto v = json::parse(deep);
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().message().find("recursion limit exceeded"), std::string::npos);
  }
}

}  // namespace
