// A test fixture for the file channels: each test works in a fresh folder of its own, which
// is also the current directory, since the program names its files relative to it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "runtime/channels.hpp"
#include "runtime/codepage.hpp"
#include "runtime/frame.hpp"
#include "support/internals.hpp"
#include "support/run_error.hpp"

namespace morlan::testing {

class ChannelFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morlan-channels-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    close_all_channels();
    codepage::set_utf8_edge(false);
    std::filesystem::current_path(previous_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
  std::filesystem::path previous_;
};

}  // namespace morlan::testing
