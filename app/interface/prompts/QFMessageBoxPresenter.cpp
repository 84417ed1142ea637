/** @brief Alerts as message boxes. */
#include "app/interface/prompts/QFMessageBoxPresenter.h"

#include "app/core/support/OutsideText.h"
#include "app/interface/prompts/AlertOwner.h"
#include "app/interface/windows/DesktopFocus.h"
#include "app/interface/windows/PromptFocus.h"
#include "app/interface/windows/WindowTitles.h"

#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QWindow>

#include <vector>

namespace {

/// The window an alert belongs to: the one the user is in, a modal one first (the crash report
/// window, a sheet); else the one whose action asks (`AlertOwner`); while the user is in no window
/// of the application, its window in front (the details window may stay in front of every other
/// program's).
QWindow* ownerWindow() {
    QWidget* owner = QApplication::activeModalWidget();
    if (owner == nullptr) {
        owner = AlertOwner::current();
    }
    if (owner == nullptr) {
        owner = QApplication::activeWindow();
    }
    return owner != nullptr ? owner->windowHandle() : DesktopFocus::frontmostOwnWindow();
}

} // namespace

QFAlertAnswer QFMessageBoxPresenter::present(const QFAlertRequest& request) {
    QMessageBox box;
    // Alert texts name connections and servers: shown as written, never as markup, and within the
    // screen whatever their length.
    box.setTextFormat(Qt::PlainText);
    box.setText(OutsideText::forWrappingLabel(request.title));
    const QString text = OutsideText::forWrappingLabel(request.text);
    box.setInformativeText(text);
    // The informative text has no format switch of its own: its label is found by its text.
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (!text.isEmpty() && label->text() == text) {
            label->setTextFormat(Qt::PlainText);
        }
    }
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    // Transient for its window, which the window manager then keeps it above, whatever layer
    // either is in (the crash report window stays above all others). Not its child: the window
    // may close while the alert is open.
    if (QWindow* owner = ownerWindow(); owner != nullptr) {
        (void)box.winId();
        box.windowHandle()->setTransientParent(owner);
    }
    std::vector<QAbstractButton*> buttons;
    for (const QString& title : {request.firstButton, request.secondButton, request.thirdButton}) {
        if (!title.isNull()) {
            buttons.push_back(box.addButton(title, buttons.empty() ? QMessageBox::AcceptRole
                                                                   : QMessageBox::RejectRole));
        }
    }
    if (buttons.empty()) {
        buttons.push_back(box.addButton(QMessageBox::Ok));
    }
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    // Declared after the box, so it leaves the box before the box goes.
    QCheckBox suppression(request.suppressionText.isNull()
                              ? QStringLiteral("Do not show this message again")
                              : request.suppressionText);
    if (request.showsSuppression) {
        box.setCheckBox(&suppression);
    }
    // Last: the box lays itself out anew with each of the settings above. The title's strut and
    // the notice (both owned by the box's layout) take a row of their own below the rest.
    auto* layout = static_cast<QGridLayout*>(box.layout());
    auto* notice = new QLabel(&box);
    layout->addWidget(notice, layout->rowCount(), 0, 1, layout->columnCount());
    auto* titleStrut = new QSpacerItem(0, 0);
    layout->addItem(titleStrut, layout->rowCount(), 0, 1, layout->columnCount());
    WindowTitles::setTitle(box, *titleStrut, QGuiApplication::applicationDisplayName());
    PromptFocus::adopt(box, notice, PromptFocus::Keys::armed);

    m_open.push_back({&box, false});
    // While the user is in a prompt or another program, the alert waits beside it, modal to
    // nothing, so that window still takes what the user types. The message box's own modality
    // setter makes its window anew as a plain dialog: the widget's would leave it transient for
    // the prompt in use, and openbox hands a new window transient for the focused one the
    // keyboard.
    PromptFocus::runModally(box, [&box](Qt::WindowModality to) { box.setWindowModality(to); });

    const bool dismissed = m_open.back().dismissed;
    m_open.pop_back();
    if (dismissed) {
        return QFAlertAnswer::dismissed(request);
    }
    QFAlertAnswer answer;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            answer.response = kAlertFirstButton + static_cast<int>(i);
        }
    }
    answer.suppressed = request.showsSuppression && suppression.isChecked();
    return answer;
}

void QFMessageBoxPresenter::dismissAll() {
    // Innermost first: each box's loop returns to the one that opened before it.
    for (auto open = m_open.rbegin(); open != m_open.rend(); ++open) {
        open->dismissed = true;
        open->box->done(QDialog::Rejected);
    }
}
