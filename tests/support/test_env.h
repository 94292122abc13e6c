#pragma once

#include <filesystem>
#include <string_view>

namespace pelio::test {

// The private directory of this test process. gtest_main makes it before any
// test runs and points PLAT_DESKTOP into it, so every test process has its
// own desktop and never touches the user's defaults.
const std::filesystem::path& privateRoot();

// A fresh, empty directory under privateRoot(), for --logs, --support, --tmp.
std::filesystem::path makeTempDir(std::string_view name);

}  // namespace pelio::test
