// Temporary folders and small file trees for tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fv::test {

// A fresh folder under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(std::string_view rel) const { return m_path / rel; }

private:
    std::filesystem::path m_path;
};

// Writes `content` to `path`, creating parent folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// The names of the entries directly in `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Builds a tree of (relative path, content) pairs under `root`.
void make_tree(const std::filesystem::path& root,
               const std::vector<std::pair<std::string, std::string>>& files);

// Points XDG_CONFIG_HOME (and HOME) at a temporary folder for the lifetime of
// the object, restoring the previous values afterwards.
class ScopedConfigHome {
public:
    ScopedConfigHome();
    ~ScopedConfigHome();
    const std::filesystem::path& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::string m_old_xdg, m_old_home;
    bool m_had_xdg = false, m_had_home = false;
};

}  // namespace fv::test
