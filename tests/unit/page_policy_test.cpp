/*
 * Checks the content security policy given to the pages and the update settings behind it. A
 * manifest URL is reduced to its origin, or to nothing if it is not plain http or https, and that
 * origin is the one outside source added to connect-src. The remaining tests cover where the URL
 * comes from, using a lookup over a local map in place of the real environment.
 */
#include "app/page_policy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zelbra {
namespace {

TEST(PagePolicy, OnlyAPlainHttpOriginOfTheManifestMayBeFetched) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://updates.zelbra.app/desktop/latest.json", "https://updates.zelbra.app"},
      {"HTTP://127.0.0.1:8080/updates/latest.json", "http://127.0.0.1:8080"},
      {"http://[::1]:9/latest.json?x=1#y", "http://[::1]:9"},
      {"https://Updates.Example.COM/l.json", "https://updates.example.com"},
      // Nothing that could end or extend the policy's directive gets through.
      {"https://a;script-src-elem *.example/l.json", std::nullopt},
      {"https://a%3Bb.example/l.json", std::nullopt},
      {"https://user:pw@host.example/l.json", std::nullopt},
      {"https://host.example:/l.json", std::nullopt},
      {"ftp://host.example/l.json", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"/relative/latest.json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fetchable_origin(c.url), c.origin) << c.url;
}

TEST(PagePolicy, ConnectSourcesAreThePagesOwnAndTheManifestsOrigin) {
  EXPECT_EQ(page_content_security_policy("http://127.0.0.1:8080/updates/latest.json"),
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
            "connect-src 'self' http://127.0.0.1:8080; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'");
  // With no usable origin, connect-src closes right after 'self', and the missing '*' shows that
  // none of the input was copied into the policy.
  const auto without = page_content_security_policy("not a url; script-src *");
  EXPECT_NE(without.find("connect-src 'self';"), std::string::npos) << without;
  EXPECT_EQ(without.find('*'), std::string::npos) << without;
}

TEST(PagePolicy, ManifestUrlIsTheSettingElseTheBuildDefault) {
  std::map<std::string, std::string> vars;
  // vars is captured by reference, so the entry added later is visible through the same lookup.
  config::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  // rfind with position 0 tests for a prefix: the built-in URL must start with https.
  EXPECT_EQ(update_manifest_url(env).rfind("https://", 0), 0u);
  vars["ZELBRA_UPDATE_MANIFEST_URL"] = "http://127.0.0.1:1/latest.json";
  // The tests build with development settings, so the environment counts here.
  EXPECT_EQ(update_manifest_url(env), "http://127.0.0.1:1/latest.json");
}

TEST(PagePolicy, OnlyADevelopmentBuildTakesUpdateSettingsFromTheEnvironment) {
  std::map<std::string, std::string> vars;
  config::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  // The environment wins only in the last row, where development is true and a value is set.
  const struct {
    bool development;
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {false, std::nullopt, "built-in"},
      {false, "from-env", "built-in"},
      {false, "", "built-in"},
      {true, std::nullopt, "built-in"},
      {true, "from-env", "from-env"},
  };
  for (const char* var : {"ZELBRA_UPDATE_MANIFEST_URL", "ZELBRA_UPDATE_PUBLIC_KEY"}) {
    for (const auto& c : cases) {
      vars.clear();
      // A row without a value leaves the variable unset, which differs from the row that sets it
      // to an empty string.
      if (c.value) vars[var] = *c.value;
      EXPECT_EQ(update_setting(env, var, "built-in", c.development), c.expected) << var << " " << c.development;
    }
  }
}

}  // namespace
}  // namespace zelbra
