#include "edit/fonts.hpp"

#include <fontconfig/fontconfig.h>

#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace brenx {

namespace fs = std::filesystem;

namespace {

// fontconfig's configuration, loaded once and kept for the process. Its patterns reach their
// elements through offsets rather than pointers, so the leak check of the sanitizer build would
// take them all for lost at exit; that check passes over this load alone (and sees every pattern
// made afterwards), which a suppression by name could do only with a stack unwinder that costs
// every allocation of the whole program.
void load_font_config() {
  static std::once_flag once;
  std::call_once(once, [] {
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler kept_for_the_process;
#endif
    FcInit();
  });
}

// The file of fontconfig's best match for a pattern, when it exists; with `weight`, only when
// the match has that weight, since fontconfig always names some face, however far from the
// request.
std::optional<fs::path> matched_font(const char* name, std::optional<int> weight) {
  load_font_config();
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name));
  if (!pattern) return std::nullopt;
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  FcPatternDestroy(pattern);
  std::optional<fs::path> out;
  if (match) {
    FcChar8* file = nullptr;
    int got = 0;
    const bool weight_ok =
        !weight || (FcPatternGetInteger(match, FC_WEIGHT, 0, &got) == FcResultMatch && got == *weight);
    if (weight_ok && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
      fs::path p(reinterpret_cast<const char*>(file));
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) out = p;
    }
    FcPatternDestroy(match);
  }
  return out;
}

}  // namespace

// fontconfig's best bold sans-serif face; the match always names some face when any font is
// installed, so the file's existence is what tells.
std::optional<fs::path> fonts_dir() { return matched_font("sans-serif:bold", std::nullopt); }

std::optional<fs::path> semibold_font() {
  return matched_font("sans-serif:semibold", FC_WEIGHT_SEMIBOLD);
}

Result<void> place_system_font(const fs::path& work, const fs::path& font) {
  // A link costs nothing; a copy serves where links cannot be made.
  const fs::path target = work / kSystemFontFile;
  std::error_code ec;
  fs::remove(target, ec);
  fs::create_symlink(font, target, ec);
  if (!ec) return {};
  fs::copy_file(font, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace brenx
