// The authentication dialog and the mailbox choice of the connection test.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTest>

#include "configurator/controls/Comp.VOSButton.h"
#include "configurator/controls/VOS.ToggleSwitch.h"
#include "configurator/controls/YB.SimpleGrid.h"
#include "configurator/model/Model.InstancesUnit.h"
#include "configurator/screens/Dlg.AuthenticationEditForm.h"
#include "configurator/screens/Dlg.SelectSmtpAddressForm.h"
#include "lib/SimpleCryptUnit.h"
#include "support/qt/FakePrompts.h"
#include "support/qt/GridTestHelpers.h"

namespace {

// Each test gets its own TExchangeConfig rather than the global model. It is loaded from pipe data
// with modern auth enabled, a user name, and a stored password and client secret in scrambled
// form.
class AuthenticationDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The secrets are scrambled with ScrambleKey as stored values. The dialog tests check that
    // these stored values never appear in the edits.
    config.FromPipeData(
        R"({"exchange":[{"ServiceURL":"https://mail.example.com/EWS/Exchange.asmx",)"
        R"("UserName":"svc","Password":")" +
        ScrambleText("stored-pw", ScrambleKey()) +
        R"(","ModernAuth":{"Enabled":true,"AppID":"app","ClientSecret":")" +
        ScrambleText("stored-secret", ScrambleKey()) +
        R"(","Scope":"scope","AuthEndpoint":"https://login/auth",)"
        R"("TokenEndpoint":"https://login/token","RedirectURI":"https://app/cb"}}]})");
  }
  TExchangeConfig config;
};

TEST_F(AuthenticationDialogTest, FillsTheFieldsButNeverTheStoredSecretsAndShowsDots) {
  TDlgAuthenticationEdit dialog(config);
  // The switch is unchecked while modern auth is enabled, so checking it selects basic auth;
  // CancelLeavesTheModelAsItWas confirms this through the page index.
  EXPECT_FALSE(dialog.Switch()->Checked());
  EXPECT_EQ(dialog.Pages()->currentIndex(), TDlgAuthenticationEdit::kPageModernAuth);
  EXPECT_EQ(dialog.AppIdEdit()->text(), "app");
  EXPECT_EQ(dialog.ScopeEdit()->text(), "scope");
  EXPECT_EQ(dialog.AuthEndpointEdit()->text(), "https://login/auth");
  EXPECT_EQ(dialog.TokenEndpointEdit()->text(), "https://login/token");
  EXPECT_EQ(dialog.RedirectUriEdit()->text(), "https://app/cb");
  EXPECT_EQ(dialog.UserNameEdit()->text(), "svc");
  // The stored client secret and password are not loaded back. Both fields are empty and masked,
  // while the app ID is shown in plain text.
  EXPECT_EQ(dialog.ClientSecretEdit()->text(), "");
  EXPECT_EQ(dialog.PasswordEdit()->text(), "");
  EXPECT_EQ(dialog.ClientSecretEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.PasswordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dialog.AppIdEdit()->echoMode(), QLineEdit::Normal);
}

TEST_F(AuthenticationDialogTest, CancelLeavesTheModelAsItWas) {
  // The checksum taken before the dialog opens catches any field changed on cancel, not only the
  // two checked by name.
  const int32_t before = config.GetChecksum();
  TDlgAuthenticationEdit dialog(config);
  dialog.Switch()->SetChecked(true);
  // Switching to basic auth shows the basic page and disables the modern-auth page, so only one
  // set of fields can be edited.
  EXPECT_EQ(dialog.Pages()->currentIndex(), TDlgAuthenticationEdit::kPageBasicAuth);
  EXPECT_TRUE(dialog.Pages()->widget(TDlgAuthenticationEdit::kPageBasicAuth)->isEnabled());
  EXPECT_FALSE(dialog.Pages()->widget(TDlgAuthenticationEdit::kPageModernAuth)->isEnabled());
  dialog.UserNameEdit()->setText("other");
  dialog.CancelButton()->Click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(config.ModernAuth().GetEnabled());
  EXPECT_EQ(config.UserName(), "svc");
  EXPECT_EQ(config.GetChecksum(), before);
}

TEST_F(AuthenticationDialogTest, SaveWritesTheKindAndFieldsKeepingStoredSecrets) {
  TDlgAuthenticationEdit dialog(config);
  dialog.Switch()->SetChecked(true);
  // The padding around the user name is stripped on save, so the stored value is "admin".
  dialog.UserNameEdit()->setText(" admin ");
  dialog.AppIdEdit()->setText("app2");
  dialog.SaveButton()->Click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_FALSE(config.ModernAuth().GetEnabled());
  EXPECT_EQ(config.UserName(), "admin");
  EXPECT_EQ(config.ModernAuth().GetAppID(), "app2");
  // Empty secret fields keep what is stored.
  EXPECT_EQ(config.DecryptedPw(), "stored-pw");
  EXPECT_EQ(config.ModernAuth().ClientSecretDecrypted(), "stored-secret");

  // A second dialog on the saved config opens with the switch checked, because modern auth is now
  // disabled.
  TDlgAuthenticationEdit again(config);
  EXPECT_TRUE(again.Switch()->Checked());
  again.Switch()->SetChecked(false);
  again.PasswordEdit()->setText("typed-pw");
  again.ClientSecretEdit()->setText("typed-secret");
  // Save() is called directly instead of through the button. Typed secrets go to the new-value
  // setters, and modern auth is enabled again.
  again.Save();
  EXPECT_TRUE(config.ModernAuth().GetEnabled());
  EXPECT_EQ(config.PasswordNew(), "typed-pw");
  EXPECT_EQ(config.ModernAuth().GetClientSecretNew(), "typed-secret");
}

// Two enabled mailboxes are put into the global ExchangeList; it is cleared again after each test
// because it is shared.
class SelectSmtpAddressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TModel::ExchangeList().Clear();
    TModel::ExchangeList().AddItem("room1@example.com", 1, true);
    TModel::ExchangeList().AddItem("room2@example.com", 2, true);
  }
  void TearDown() override { TModel::ExchangeList().Clear(); }
  TFakePrompts prompts;
};

TEST_F(SelectSmtpAddressTest, TypingFocusesTheMatchingRowIgnoringCase) {
  TDlgSelectSmtpAddress dialog(prompts);
  // The match ignores case, so the upper-case entry still focuses the room2 row.
  dialog.SetSmtpAddress("ROOM2@example.com");
  ASSERT_NE(dialog.Grid()->FocusedNode(), nullptr);
  EXPECT_EQ(gridtest::CellText(*dialog.Grid(), dialog.Grid()->RowOf(dialog.Grid()->FocusedNode())),
            "room2@example.com");
  // Text that matches no row clears the focus, and SmtpAddress then returns the typed text itself.
  dialog.Edit()->setText("someone@else.example");
  EXPECT_EQ(dialog.Grid()->FocusedNode(), nullptr);
  EXPECT_EQ(dialog.SmtpAddress(), "someone@else.example");
}

TEST_F(SelectSmtpAddressTest, ChoosingARowFillsTheEditAndDoubleClickCloses) {
  TDlgSelectSmtpAddress dialog(prompts);
  dialog.resize(520, 460);
  dialog.show();
  TYBSimpleGrid& grid = *dialog.Grid();
  const TRect r = grid.GetRowRect(0, 0);
  // The click point is 4 pixels inside the left edge of row 0, at its vertical middle, so it lands
  // on the address cell.
  const QPoint point(r.Left + 4, (r.Top + r.Bottom) / 2);
  QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, point);
  EXPECT_EQ(dialog.SmtpAddress(), "room1@example.com");
  // A single click only fills the edit. The double click accepts, and processEvents runs any
  // queued handling before result is read.
  QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, point);
  QApplication::processEvents();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(SelectSmtpAddressTest, AReloadWhileOpenLeavesTheOfferedAddresses) {
  TDlgSelectSmtpAddress dialog(prompts);
  dialog.resize(520, 460);
  dialog.show();
  // The service's answer replaces the mailboxes under the open dialog.
  TModel::ExchangeList().FromPipeData(R"({"mapping":[{"ExSmtpAddress":"new@example.com"}]})");
  // grab forces a paint, so a repaint that read the changed list would show up in the row count.
  dialog.grab();
  TYBSimpleGrid& grid = *dialog.Grid();
  ASSERT_EQ(grid.RowCount(), 2);
  EXPECT_EQ(gridtest::CellText(grid, 1), "room2@example.com");
  dialog.SetSmtpAddress("room1@example.com");
  EXPECT_EQ(grid.RowOf(grid.FocusedNode()), 0);
}

TEST_F(SelectSmtpAddressTest, SaveWithoutAnAddressAsksAndStays) {
  TDlgSelectSmtpAddress dialog(prompts);
  prompts.Answers.push_back(pbOk);
  dialog.Edit()->setText("   ");
  dialog.SaveButton()->Click();
  // A result of 0 means the dialog neither closed nor was accepted after the "Missing input" box.
  EXPECT_EQ(dialog.result(), 0);
  ASSERT_EQ(prompts.Calls.size(), 1u);
  EXPECT_EQ(prompts.Calls[0].Prompt.Title, "Missing input");
  EXPECT_EQ(prompts.Calls[0].Prompt.Icon, piInformation);
  // After the prompt the dialog still works, and the padded address is saved trimmed.
  dialog.Edit()->setText(" room9@example.com ");
  dialog.SaveButton()->Click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.SmtpAddress(), "room9@example.com");
}

}  // namespace
