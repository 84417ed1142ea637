/** @brief The behaviour every prompt window shares, and the test seam for its next answer. */
#pragma once

#include "app/interface/windows/PromptFocus.h"

#include <QDialog>
#include <QMap>
#include <QString>

#include <optional>

/// What a test (or a script) answers the next prompt that is shown: the texts to type into
/// widgets named by their object names, the remember box, and which button to press.
struct PromptAnswer {
    bool ok = true;
    QMap<QString, QString> fields; ///< object name → text
    std::optional<bool> remember;  ///< the remember / always-use box; unchanged when none
    int selectedIndex = -1;        ///< an item of a pop-up; unchanged when negative
};

/// A floating, modeless window that never blocks its caller: it answers through its delegate.
/// `showWindow` brings it to the front with the keyboard, or, while the user is in another prompt,
/// opens it beside that one without the keyboard and says so (`PromptFocus`). When an answer is
/// queued with `setNextAnswer`, it fills the widgets and presses the button instead, through the
/// same code path as the user. Its size follows its content: the window manager offers no resizing.
/// Main thread only.
class PromptWindow : public QDialog {
public:
    void showWindow();

    static void setNextAnswer(const PromptAnswer& answer);
    static void clearNextAnswers();

protected:
    explicit PromptWindow(PromptFocus::Keys keys = PromptFocus::Keys::typed);
    /// Places the window's own widgets, below the notice `PromptFocus` shows when it opened without
    /// the keyboard. Called once, by the constructor of the subclass.
    void setContent(class QLayout* content);
    /// Titles the window with its requester's name, as written and in full.
    void setPromptTitle(const QString& title);
    virtual void okButtonClicked() = 0;
    virtual void cancelButtonClicked() = 0;
    /// The check box a queued answer's `remember` sets; none by default.
    virtual class QCheckBox* rememberBox() { return nullptr; }
    /// The pop-up a queued answer's `selectedIndex` sets; none by default.
    virtual class QComboBox* choicePopUp() { return nullptr; }
    /// Runs once each time the window closes, whichever way: buttons, the owner, the title bar.
    virtual void windowWillClose() {}
    /// Runs after the window has closed (hidden), whichever way it closed.
    virtual void windowDidClose() {}
    /// True when the owner's `showWindow` is not for the request on screen: it is then put off.
    virtual bool deferShow() { return false; }
    /// Escape is Cancel.
    void reject() override { cancelButtonClicked(); }
    /// The title bar's close button closes without pressing Cancel.
    void closeEvent(class QCloseEvent* event) override;
    /// A window that another program destroyed is closed as its close button closes it.
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;
    /// Closes the window (the owner's or a button's close); `windowWillClose` runs also when the
    /// window was not shown, so an answer is never lost.
    void closeWindow();

private:
    class QSpacerItem* m_titleStrut = nullptr; // owned by the window's layout
};
