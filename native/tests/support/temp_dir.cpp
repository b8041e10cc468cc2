/*
 * Gives tests folders, files and environment settings that vanish or revert when their objects go
 * out of scope. ScopedConfigHome builds on TempDir: it saves two variables, points them into its
 * own folder and puts them back before that folder is deleted, since members are destroyed after
 * the destructor's body.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fv::test {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "fv-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable copy.
    std::string templ = base.string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir() {
    // Removal errors are swallowed, as an exception leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator promises no order, so the sort is what lets callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void make_tree(const std::filesystem::path& root,
               const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [rel, content] : files) write_file(root / rel, content);
}

ScopedConfigHome::ScopedConfigHome() {
    // The flag keeps an unset variable apart from an empty one, so the destructor knows whether to
    // set or unset it.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) {
        m_had_xdg = true;
        m_old_xdg = v;
    }
    if (const char* v = std::getenv("HOME")) {
        m_had_home = true;
        m_old_home = v;
    }
    setenv("XDG_CONFIG_HOME", (m_dir.path() / "config").c_str(), 1);
    setenv("HOME", m_dir.path().c_str(), 1);
}

ScopedConfigHome::~ScopedConfigHome() {
    if (m_had_xdg)
        setenv("XDG_CONFIG_HOME", m_old_xdg.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    if (m_had_home)
        setenv("HOME", m_old_home.c_str(), 1);
    else
        unsetenv("HOME");
}

}  // namespace fv::test
