// A run host for tests that only need a backup's copies: no page, no
// history, no ransomware screen, and the error messages of the last record.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "engine/backup.hpp"

namespace fv::engine::test {

class QuietHost final : public RunHost {
public:
    FileOps* ops = nullptr;  // the local phase's file operations; none: the system's
    std::set<std::string> errors;

    void emit(std::string_view, nlohmann::ordered_json) override {}
    void notify(std::string_view, std::string_view) override {}
    store::AppConfig load_config() const override {
        store::AppConfig config;
        config.ransomware_protection = false;
        return config;
    }
    void add_record(const store::BackupRecord& record) override {
        errors.clear();
        for (const std::string_view message : record.error_messages) errors.emplace(message);
    }
    Result<std::unique_ptr<AnswerWait>> listen_for_answer(const std::string&) override {
        return make_error("no warning is answered here");
    }
    FileOps& file_ops() override { return ops ? *ops : RunHost::file_ops(); }
};

}  // namespace fv::engine::test
