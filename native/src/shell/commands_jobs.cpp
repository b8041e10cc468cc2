#include "shell/commands_jobs.hpp"

#include "store/config.hpp"

#include <locale.h>
#include <clocale>
#include <cwctype>

namespace fv::shell {
namespace {

using nlohmann::ordered_json;
using store::AppConfig;
using store::BackupJob;

constexpr std::string_view SAME_FOLDER = "Source and destination cannot be the same folder";

// --- UTF-8 code points -------------------------------------------------------

// Decodes the code point at `i` and advances; an ill-formed byte is returned
// as itself with `valid` false so that it is copied through unchanged.
char32_t next_code_point(std::string_view text, std::size_t& i, bool& valid) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    valid = length != 0 && i + length <= text.size();
    char32_t cp = length == 1   ? lead
                  : length == 2 ? (lead & 0x1Fu)
                  : length == 3 ? (lead & 0x0Fu)
                                : (lead & 0x07u);
    for (std::size_t k = 1; valid && k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) valid = false;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    if (!valid) {
        ++i;
        return lead;
    }
    i += length;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// --- Unicode case -------------------------------------------------------------

// glibc's C.UTF-8 locale carries the Unicode simple case mappings whatever
// the process locale is; without it only ASCII is folded.
locale_t utf8_ctype() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

char32_t simple_lower(char32_t cp) {
    if (locale_t locale = utf8_ctype()) {
        return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    }
    return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
}

bool is_cased(char32_t cp) {
    locale_t locale = utf8_ctype();
    if (!locale) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    auto c = static_cast<wint_t>(cp);
    return iswupper_l(c, locale) || iswlower_l(c, locale);
}

// The common case-ignorable characters: word-internal punctuation and the
// combining marks that may sit between a letter and a final sigma.
bool is_case_ignorable(char32_t cp) {
    switch (cp) {
        case '\'':
        case '.':
        case ':':
        case '^':
        case '`':
        case 0x00A8:
        case 0x00AD:
        case 0x00AF:
        case 0x00B4:
        case 0x00B7:
        case 0x00B8:
        case 0x2018:
        case 0x2019:
        case 0x2024:
        case 0x2027:
            return true;
        default:
            return (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                   (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                   (cp >= 0xFE20 && cp <= 0xFE2F);
    }
}

// Capital sigma lower-cases to the final form when a cased letter precedes it
// and none follows (case-ignorable characters in between do not count).
bool is_final_sigma(const std::vector<char32_t>& cps, std::size_t at) {
    bool cased_before = false;
    for (std::size_t k = at; k-- > 0;) {
        if (is_case_ignorable(cps[k])) continue;
        cased_before = is_cased(cps[k]);
        break;
    }
    if (!cased_before) return false;
    for (std::size_t k = at + 1; k < cps.size(); ++k) {
        if (is_case_ignorable(cps[k])) continue;
        return !is_cased(cps[k]);
    }
    return true;
}

std::string unicode_lower(std::string_view text) {
    std::vector<char32_t> cps;
    std::vector<bool> valid;
    for (std::size_t i = 0; i < text.size();) {
        bool ok = true;
        cps.push_back(next_code_point(text, i, ok));
        valid.push_back(ok);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < cps.size(); ++k) {
        char32_t cp = cps[k];
        if (!valid[k]) {
            out += static_cast<char>(cp);  // an ill-formed byte, copied as it was
        } else if (cp == 0x0130) {
            // The one unconditional mapping to two code points: i + combining dot above.
            append_utf8(out, U'i');
            append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            append_utf8(out, is_final_sigma(cps, k) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, simple_lower(cp));
        }
    }
    return out;
}

ordered_json jobs_json(const std::vector<BackupJob>& jobs) {
    ordered_json list = ordered_json::array();
    for (const auto& job : jobs) list.push_back(store::to_json(job));
    return list;
}

}  // namespace

std::string path_key(std::string_view path) {
    std::string slashed(path);
    for (char& c : slashed) {
        if (c == '\\') c = '/';
    }
    while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
    return unicode_lower(slashed);
}

Result<void> validate_paths(std::string_view source,
                            const std::optional<std::string>& destination) {
    if (!destination) return ok();
    if (path_key(source) == path_key(*destination)) {
        return make_error(std::string(SAME_FOLDER), ErrorKind::InvalidInput);
    }
    return ok();
}

void register_job_commands(Dispatcher& dispatcher) {
    must_register(dispatcher,
                  {"get_jobs", {}, [](const CommandContext& ctx, const CommandArgs&) {
                       return Result<ordered_json>(jobs_json(ctx.stores.load_config().jobs));
                   }});

    must_register(dispatcher,
                  {"get_job",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       AppConfig config = ctx.stores.load_config();
                       const BackupJob* job = config.find_job(args.text("jobId"));
                       if (!job) return ordered_json(nullptr);
                       return store::to_json(*job);
                   }});

    must_register(
        dispatcher,
        {"create_job",
         {text_arg("name"), text_arg("sourcePath"), optional_text_arg("destinationPath")},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             const std::string& source = args.text("sourcePath");
             std::optional<std::string> destination = args.optional_text("destinationPath");
             TRY(validate_paths(source, destination));
             return ctx.stores.modify_config<ordered_json>(
                 [&](AppConfig& config) -> Result<ordered_json> {
                     BackupJob job = BackupJob::create(args.text("name"), source, destination);
                     ordered_json answer = store::to_json(job);
                     config.add_job(std::move(job));
                     return answer;
                 });
         }});

    must_register(
        dispatcher,
        {"update_job",
         {record_arg<BackupJob>("job", store::read_backup_job)},
         [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
             const auto& job = args.record<BackupJob>("job");
             TRY(validate_paths(job.source_path, job.destination_path));
             return answer_null(ctx.stores.modify_config([&](AppConfig& config) -> Result<void> {
                 BackupJob* stored = config.find_job(job.id);
                 if (!stored) return make_error("Job not found", ErrorKind::NotFound);
                 *stored = job;
                 return ok();
             }));
         }});

    must_register(dispatcher,
                  {"delete_job",
                   {text_arg("jobId")},
                   [](const CommandContext& ctx, const CommandArgs& args) -> Result<ordered_json> {
                       // Saved also when nothing matched, as a delete always rewrites the file.
                       return ctx.stores.modify_config<ordered_json>(
                           [&](AppConfig& config) -> Result<ordered_json> {
                               std::size_t before = config.jobs.size();
                               config.remove_job(args.text("jobId"));
                               return ordered_json(config.jobs.size() < before);
                           });
                   }});
}

}  // namespace fv::shell
