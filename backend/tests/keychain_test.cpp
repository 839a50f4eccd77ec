/*
 * Checks that keychain_set, keychain_get and keychain_delete file items under the service name
 * "Mirelo" and turn store errors into the results their callers see. One test walks a single item
 * through storing, replacing and deleting; the other makes the fake store fail through fail_with
 * and runs a read, a write and a delete against it. Reads turn the failure into nullopt, while
 * writes and deletes carry it as text.
 */
#include <gtest/gtest.h>

#include "keychain.h"
#include "platform/fake/fake_credentials.h"

namespace mirelo {
namespace {

using platform::CredentialError;
using platform::CredentialErrorKind;

TEST(Keychain, StoresReplacesAndDeletesUnderTheProductService) {
  fake::FakeCredentialStore store;
  EXPECT_EQ(keychain_get(store, "openrouter_api_key"), std::nullopt);

  ASSERT_TRUE(keychain_set(store, "openrouter_api_key", "sk-first"));
  ASSERT_TRUE(keychain_set(store, "openrouter_api_key", "sk-second"));
  // Asks the store itself by service and account, so a wrong service name shows even if set and
  // get agree on it.
  EXPECT_EQ(store.item("Mirelo", "openrouter_api_key"), "sk-second");
  EXPECT_EQ(keychain_get(store, "openrouter_api_key"), "sk-second");
  EXPECT_EQ(keychain_get(store, "eula_acceptance"), std::nullopt);

  // A missing item counts as deleted, so deleting twice succeeds both times.
  EXPECT_TRUE(keychain_delete(store, "openrouter_api_key"));
  EXPECT_TRUE(keychain_delete(store, "openrouter_api_key"));
  EXPECT_EQ(store.item("Mirelo", "openrouter_api_key"), std::nullopt);
}

TEST(Keychain, ErrorsReadAsNoneAndWritesReportTheirText) {
  struct Case {
    CredentialErrorKind kind;
    std::string set_text;
    std::optional<std::string> delete_text;  // none: deleting succeeds
  };
  const std::vector<Case> cases = {
      {CredentialErrorKind::NoEntry, "No matching credential found", std::nullopt},
      {CredentialErrorKind::NoStorageAccess, "Couldn't access platform storage: the cause",
       "Couldn't access platform storage: the cause"},
      {CredentialErrorKind::BadEncoding, "Password data is not valid UTF-8", "Password data is not valid UTF-8"},
      {CredentialErrorKind::PlatformFailure, "Platform failure: the cause", "Platform failure: the cause"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set_text);
    fake::FakeCredentialStore store;
    // With an item present, the nullopt read below can only come from the failure, not from
    // absence.
    store.put("Mirelo", "eula_acceptance", "stored");
    store.fail_with = CredentialError{c.kind, "the cause"};

    EXPECT_EQ(keychain_get(store, "eula_acceptance"), std::nullopt);
    auto set = keychain_set(store, "eula_acceptance", "new");
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), c.set_text);
    auto removed = keychain_delete(store, "eula_acceptance");
    // NoEntry is the one kind where the two writers differ: set reports it, delete takes it as
    // success.
    if (c.delete_text) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), *c.delete_text);
    } else {
      EXPECT_TRUE(removed);
    }
  }
}

}  // namespace
}  // namespace mirelo
