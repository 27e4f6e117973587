// The built-in configuration and the embedded pages: what the shell serves and under which
// policy, and which window may use which of the shell's operations.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/config.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace brenx::shell {
namespace {

// Checks the built-in settings as plain values, without opening a window. The site address is read
// from config() instead of being written out, so the endpoint check follows whatever site is
// configured.
TEST(AppConfig, MainWindowAndUpdater) {
  AppConfig c = app_config();
  EXPECT_EQ(c.identifier, "com.brenx.kelvane");
  EXPECT_EQ(c.main_window.label, "main");
  EXPECT_EQ(c.main_window.page, "/index.html");
  EXPECT_EQ(std::pair(c.main_window.width, c.main_window.height), std::pair(1240, 820));
  EXPECT_EQ(std::pair(c.main_window.min_width, c.main_window.min_height), std::pair(1000, 640));
  EXPECT_FALSE(c.main_window.visible);
  EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"brenx-kelvane"});
  // The {{current_version}} marker must still be literal text at this point; the configuration
  // holds a template, not a finished address.
  EXPECT_EQ(c.updater.endpoint, config().site_url + "/api/kelvane/update?current={{current_version}}");
  // The key is a whole minisign public-key file in base64.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  // rfind with position 0 can only match at the very start, so a result of 0 means that the key
  // begins with this text.
  EXPECT_EQ(c.updater.pubkey.rfind("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk", 0), 0u);
}

TEST(AppConfig, ContextIsBuiltOnItsOwnThread) {
  auto ctx = make_context_on_thread();
  // Has to be an ASSERT, because the next line dereferences ctx.
  ASSERT_TRUE(ctx);
  EXPECT_TRUE(ctx->assets.get("/index.html"));
}

// The label overlay-focus shares its prefix with overlay-lobby and overlay-agents, yet is refused
// event:listen, so a bare "overlay-" prefix rule would fail here. A label that is not known, such
// as "elsewhere", is refused too.
TEST(Grants, OverlayFocusGetsNoShellOperations) {
  struct Case {
    std::string window, op;
    bool ok;
  } cases[] = {
      {"main", "event:listen", true},          {"main", "window:show", true},
      {"main", "updater:check", true},         {"overlay-lobby", "event:listen", true},
      {"lobby-popout", "event:listen", true},  {"overlay", "event:listen", true},
      {"overlay-agents", "event:listen", true}, {"overlay-lobby", "window:show", false},
      {"overlay-focus", "event:listen", false}, {"elsewhere", "event:listen", false},
  };
  // The loop carries on after a mismatch, so the window and operation are printed to tell which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(granted(c.window, c.op), c.ok) << c.window << " " << c.op;
}

TEST(Csp, DirectivesInOrder) {
  std::vector<std::string> hashes = {"'sha256-abc='"};
  std::string csp = content_security_policy("http://127.0.0.1:4000", hashes, "n0nce");
  const Config& cfg = config();
  // Compares the whole string, so moving a directive or a source within one fails the test even
  // where a browser would treat both policies alike.
  EXPECT_EQ(csp,
            "default-src 'self'; img-src 'self' data: http://127.0.0.1:4000 " + cfg.image_host +
                " " + cfg.site_url + " " + cfg.blob_host + " " + cfg.media_host +
                "; media-src 'self' http://127.0.0.1:4000 blob: " + cfg.blob_host + " " +
                cfg.media_host + " " + cfg.object_store_host +
                "; style-src 'self' 'unsafe-inline' 'nonce-n0nce'; script-src 'self' 'sha256-abc='");
  // With no origin, hashes or nonce, the optional parts must take their separators with them,
  // leaving no double space.
  EXPECT_EQ(content_security_policy("", {}, "").find("  "), std::string::npos);
}

TEST(Assets, LookupIsExact) {
  AssetTable ui(embedded_ui());
  auto index = ui.get("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>Brenx Kelvane</title>"), std::string::npos);
  // Keys are case-sensitive and include the leading slash.
  EXPECT_FALSE(ui.get("/Index.html"));
  EXPECT_FALSE(ui.get("index.html"));
  EXPECT_FALSE(ui.get("/missing.js"));
  EXPECT_EQ(mime_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type_for("/fonts/a.woff2"), "font/woff2");
}

// Every script import, style sheet, module script and font URL names a stored key; links to a
// place in the same page ("#...") are not files.
TEST(Assets, EveryReferenceIsStored) {
  AssetTable ui(embedded_ui());
  // Each alternative has its own capture group, so one match fills exactly one of groups 1 to 4.
  std::regex ref(
      R"re((?:src|href)="([^"]+)"|from '([^']+)'|import '([^']+)'|url\("([^"]+)"\))re");
  for (const auto& key : ui.keys()) {
    if (!key.ends_with(".html") && !key.ends_with(".js") && !key.ends_with(".css")) continue;
    // The iterator below points into this string, so it needs a named copy that outlives the loop.
    std::string text = *ui.get(key);
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
      std::string target;
      for (int i = 1; i <= 4; ++i)
        if ((*it)[i].matched) target = (*it)[i];
      if (target.starts_with("#")) continue;
      if (target.starts_with("./")) target = target.substr(2);
      // References resolve against the folder of the file naming them: "./bridge.js" in
      // "/index.html" becomes "/" + "bridge.js". Nothing here resolves "../".
      std::string folder = key.substr(0, key.rfind('/') + 1);
      EXPECT_TRUE(ui.find(folder + target)) << key << " names " << target;
    }
  }
}

TEST(Assets, PagesGetAFreshNonceAndTheirHashes) {
  AssetTable ui(embedded_ui());
  auto a = serve_asset(ui, "/overlay.html", "http://127.0.0.1:9");
  auto b = serve_asset(ui, "/overlay.html", "http://127.0.0.1:9");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(a->csp, m, std::regex("'nonce-([^']+)'")));
  // The nonce in the policy must equal the one in the markup, or the browser would reject the
  // styles that carry it.
  EXPECT_NE(a->body.find("nonce=\"" + m[1].str() + "\""), std::string::npos);
  // Both calls have the same inputs, so only a new nonce can make the policies differ.
  EXPECT_NE(a->csp, b->csp);
  // overlay.html has one inline module script; index.html none.
  ASSERT_EQ(ui.page_hashes("/overlay.html").size(), 1u);
  EXPECT_NE(a->csp.find(ui.page_hashes("/overlay.html")[0]), std::string::npos);
  EXPECT_TRUE(ui.page_hashes("/index.html").empty());
  auto js = serve_asset(ui, "/bridge.js", "");
  ASSERT_TRUE(js);
  // Only pages carry a policy; a script is served with an empty one.
  EXPECT_TRUE(js->csp.empty());
}

// 16 × 16 pixels at 4 bytes each is 1024.
TEST(Assets, DefaultIconIsSixteenSquare) { EXPECT_EQ(default_icon_rgba().size(), 1024u); }

}  // namespace
}  // namespace brenx::shell
