#include "triggers/seams.hpp"

#include <time.h>

namespace fv::triggers {
namespace {

class SystemClock final : public Clock {
public:
    SystemTime now_utc() const override { return std::chrono::system_clock::now(); }
    MonotonicTime now_monotonic() const override { return std::chrono::steady_clock::now(); }
    std::tm local_time(SystemTime time) const override {
        // localtime_r alone keeps the zone it first read; tzset reads TZ and
        // /etc/localtime again (glibc skips the file when it did not change).
        ::tzset();
        std::time_t seconds = std::chrono::system_clock::to_time_t(time);
        std::tm parts{};
        ::localtime_r(&seconds, &parts);
        return parts;
    }
};

}  // namespace

const Clock& system_clock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace fv::triggers
