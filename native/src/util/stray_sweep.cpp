#include "util/stray_sweep.hpp"

namespace fv {

void StraySweep::visit(std::string_view relative, const ReachedFolder& reached) {
    const bool first = m_visited.emplace(relative).second;
    // The folders this visit made, the reached one and those above it.
    std::string_view made = relative;
    for (std::size_t i = 1; i < reached.made; ++i) {
        const std::size_t slash = made.rfind('/');
        if (slash == std::string_view::npos) break;
        made = made.substr(0, slash);
        m_visited.emplace(made);
    }
    if (first && reached.made == 0) remove_stray_temp_files_in(reached.folder->get(), m_began);
}

}  // namespace fv
