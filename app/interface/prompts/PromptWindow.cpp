/** @brief Prompt windows: floating, brought to the front, and the queued-answer seam. */
#include "app/interface/prompts/PromptWindow.h"

#include "app/interface/windows/DesktopFocus.h"
#include "app/interface/windows/WindowTitles.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpacerItem>
#include <QTimer>
#include <QVBoxLayout>

#include <deque>

namespace {

std::deque<PromptAnswer>& nextAnswers() {
    static std::deque<PromptAnswer> answers; // main thread only
    return answers;
}

} // namespace

PromptWindow::PromptWindow(PromptFocus::Keys keys) {
    setWindowFlag(Qt::WindowStaysOnTopHint);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    auto* notice = new QLabel(this); // owned by this window
    layout->addWidget(notice);
    m_titleStrut = new QSpacerItem(0, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addItem(m_titleStrut); // owned by the layout
    PromptFocus::adopt(*this, notice, keys);
}

void PromptWindow::setContent(QLayout* content) {
    static_cast<QVBoxLayout*>(layout())->addLayout(content);
}

void PromptWindow::setPromptTitle(const QString& title) {
    WindowTitles::setTitle(*this, *m_titleStrut, title);
}

void PromptWindow::showWindow() {
    if (deferShow()) {
        return;
    }
    PromptFocus::present(*this);
    if (nextAnswers().empty()) {
        return;
    }
    const PromptAnswer answer = nextAnswers().front();
    nextAnswers().pop_front();
    for (auto field = answer.fields.cbegin(); field != answer.fields.cend(); ++field) {
        if (auto* edit = findChild<QLineEdit*>(field.key())) {
            edit->setText(field.value());
        }
    }
    if (answer.remember && rememberBox() != nullptr) {
        rememberBox()->setChecked(*answer.remember);
    }
    if (answer.selectedIndex >= 0 && choicePopUp() != nullptr) {
        choicePopUp()->setCurrentIndex(answer.selectedIndex);
    }
    if (answer.ok) {
        okButtonClicked();
    } else {
        cancelButtonClicked();
    }
}

void PromptWindow::setNextAnswer(const PromptAnswer& answer) {
    nextAnswers().push_back(answer);
}

void PromptWindow::clearNextAnswers() {
    nextAnswers().clear();
}

void PromptWindow::closeEvent(QCloseEvent* event) {
    windowWillClose();
    event->accept();
    // Qt hides the window once this returns; what follows the close runs after that.
    QTimer::singleShot(0, this, [this] { windowDidClose(); });
}

bool PromptWindow::nativeEvent(const QByteArray& eventType, void* message, qintptr* result) {
    if (DesktopFocus::isDestroyOf(eventType, message, internalWinId())) {
        // Gone from the screen, but not closed: the request would wait for an answer no window
        // gives. The dead window goes first, so the close does not ask the server about it and a
        // later request shows in a new one.
        QTimer::singleShot(0, this, [this] {
            const bool shown = isVisible(); // a window closed already has answered
            destroy();
            if (shown) {
                close();
            }
        });
    }
    return QDialog::nativeEvent(eventType, message, result);
}

void PromptWindow::closeWindow() {
    windowWillClose();
    hide();
    windowDidClose();
}
