#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace qvtest {

TempDir::TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "qv";
    for (auto& c : name)
        if (c == '/') c = '_';
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("qvtest-" + name + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    std::string p = file(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

std::string TempDir::fixture(const std::string& name) const {
    std::string p = file(name);
    std::filesystem::copy_file(std::filesystem::path(QV_TEST_FIXTURES) / name, p,
                               std::filesystem::copy_options::overwrite_existing);
    return p;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qvtest
