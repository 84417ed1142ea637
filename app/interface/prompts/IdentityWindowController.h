/** @brief The client identity chooser: which of the keychain's identities to present. */
#pragma once

#include "app/core/keychain/QFKeychain.h"
#include "app/interface/prompts/CredentialPromptWindow.h"

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;

/// One request at a time; each set-up rebuilds the pop-up. OK answers the selected identity's
/// reference and the always-use box; Cancel and any other close answer none. Each request is
/// answered exactly once. Main thread only.
class IdentityWindowController : public CredentialPromptWindow {
public:
    static std::unique_ptr<IdentityWindowController> createWindow();
    void setDelegate(const std::weak_ptr<CredentialPromptDelegate>& delegate,
                     const QList<QFKeychainIdentityEntry>& identityList);
    void okButtonClicked() override;
    void cancelButtonClicked() override;
    /// Shows the selected identity's certificate in a sheet; nothing when it is gone.
    void viewCertButtonClicked();
    IdentityWindowController();

protected:
    QCheckBox* rememberBox() override { return m_alwaysUseCheckBox; }
    QComboBox* choicePopUp() override { return m_detectedNamesMenu; }
    void windowWillClose() override;

private:
    /// Answers the request unless it has had its answer.
    void answer(const QByteArray& identity, bool remember);

    QComboBox* m_detectedNamesMenu = nullptr;
    QLabel* m_messageTextField = nullptr;
    QCheckBox* m_alwaysUseCheckBox = nullptr;
};
