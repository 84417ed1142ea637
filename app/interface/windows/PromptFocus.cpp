/** @brief Prompts open without taking the keyboard from the one in use, and drop keys meant for
 *  another. */
#include "app/interface/windows/PromptFocus.h"

#include "app/core/support/OutsideText.h"
#include "app/core/support/QFLocalizedStrings.h"
#include "app/interface/windows/DesktopFocus.h"
#include "app/interface/windows/DesktopInput.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace {

/// Room left between a prompt opened beside another and that one.
constexpr int kGap = 12;
/// A request made by a key or a click comes while that is handled: within this of it, however
/// busy the machine.
constexpr qint64 kHandlingMilliseconds = 1000;

/// Where `window` is on screen with its frame. Qt learns the frame from the window manager some
/// time after the window is shown, and what it reports before that can be anything (a frame
/// smaller than the window itself has been seen): then an assumed frame is taken.
QRect frameOf(const QWidget& window) {
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return frame != client && frame.contains(client)
               ? frame
               : client.marginsAdded(DesktopFocus::kAssumedFrame);
}

/// Where the user is when a prompt opens: the window they are in (its title, where it is with the
/// frame the window manager drew around it, and the screen it is on; no title and no frame when
/// they type where no window of theirs has the keyboard), and whether they typed there just before.
struct WindowInUse {
    QString title;
    QRect frame;
    QMargins border;
    QRect screen;
    bool typing = false;
};

WindowInUse windowOfPrompt(const QWidget& prompt, bool typing) {
    const QRect frame = frameOf(prompt);
    const QRect client = prompt.geometry();
    const QScreen* screen = prompt.screen();
    return {prompt.windowTitle(), frame,
            QMargins(client.left() - frame.left(), client.top() - frame.top(),
                     frame.right() - client.right(), frame.bottom() - client.bottom()),
            screen != nullptr ? screen->availableGeometry() : QRect(), typing};
}

/// The window of another program that has the keyboard, with the screen it is on.
WindowInUse windowOfOtherProgram(const DesktopFocus::OtherWindow& other, bool typing) {
    const QScreen* screen = QGuiApplication::screenAt(other.frame.center());
    if (screen == nullptr) {
        screen = QGuiApplication::primaryScreen();
    }
    return WindowInUse{other.title, other.frame, other.border,
                       screen != nullptr ? screen->availableGeometry() : QRect(), typing};
}

/// What the notice of a prompt that opened without the keyboard says: the window's title is
/// outside text, shown as written and within the screen.
QString noticeFor(const WindowInUse& inUse) {
    if (inUse.title.isEmpty()) {
        return QFLocalizedStrings::text(
            inUse.typing ? QStringLiteral("This window opened while you were typing. Click it to "
                                          "answer it.")
                         : QStringLiteral("This window opened while another window had the "
                                          "keyboard. Click it to answer it."));
    }
    return QFLocalizedStrings::textFilling(
        inUse.typing ? QStringLiteral("This window opened while you were typing in \"%@\". Click "
                                      "it to answer it.")
                     : QStringLiteral("This window opened while \"%@\" had the keyboard. Click it "
                                      "to answer it."),
        {OutsideText::forWrappingLabel(inUse.title)});
}

/// Whether the X server's time `later` comes after `earlier`: its clock wraps around every 49
/// days, so the difference tells.
bool isAfter(quint32 later, quint32 earlier) {
    return static_cast<qint32>(later - earlier) > 0;
}

} // namespace

PromptFocus::PromptFocus() : QObject(QCoreApplication::instance()) {
    QCoreApplication::instance()->installEventFilter(this);
}

PromptFocus& PromptFocus::instance() {
    // Parented to the application, so it goes with it; a later application gets a new one.
    static QPointer<PromptFocus> shared;
    if (shared.isNull()) {
        shared = new PromptFocus();
    }
    return *shared;
}

qint64 PromptFocus::now() {
    const PromptFocus& focus = instance();
    if (focus.m_clock) {
        return focus.m_clock();
    }
    static QElapsedTimer monotonic;
    if (!monotonic.isValid()) {
        monotonic.start();
    }
    return monotonic.elapsed();
}

void PromptFocus::setClock(std::function<qint64()> clock) {
    PromptFocus& focus = instance();
    focus.m_clock = std::move(clock);
    // A run of keys or a request timed by the clock before means nothing on this one: it would
    // seem to go on, or to have rested, by the difference of the two clocks.
    focus.m_runRequest = 0;
    focus.m_runLastKeyAt = 0;
    focus.m_asked.clear();
}

void PromptFocus::adopt(QWidget& prompt, QLabel* notice, Keys keys) {
    PromptFocus& focus = instance();
    const bool known = focus.m_prompts.contains(&prompt);
    Prompt& entry = focus.m_prompts[&prompt];
    entry.keys = keys;
    entry.notice = notice;
    entry.request = ++focus.m_lastRequest;
    if (notice != nullptr) {
        notice->setObjectName(QStringLiteral("focusNotice"));
        notice->setTextFormat(Qt::PlainText);
        notice->setWordWrap(true);
        notice->hide();
    }
    if (!known) {
        const QWidget* key = &prompt;
        QObject::connect(&prompt, &QObject::destroyed, &focus,
                         [key] { instance().m_prompts.remove(key); });
    }
}

void PromptFocus::beginRequest(const QWidget& prompt, const QString& connection) {
    PromptFocus& focus = instance();
    const auto found = focus.m_prompts.find(&prompt);
    if (found != focus.m_prompts.end()) {
        found->request = ++focus.m_lastRequest;
        found->connection = connection;
        found->tookKeyboard = false;
    }
}

void PromptFocus::watchUserInput() {
    (void)instance();
    (void)DesktopInput::instance();
}

void PromptFocus::userAsked(const QString& connection) {
    PromptFocus& focus = instance();
    const qint64 at = now();
    for (auto request = focus.m_asked.begin(); request != focus.m_asked.end();) {
        request = at - request->at > kAskedMilliseconds ? focus.m_asked.erase(request)
                                                        : std::next(request);
    }
    // A request that no key or click of the application's made (a script's, a choice in a menu
    // that a desktop panel draws itself) has no time of the user's to carry.
    const bool byInput =
        focus.m_lastInputTime != 0 && at - focus.m_lastInputAt <= kHandlingMilliseconds;
    const auto other = DesktopFocus::otherProgramWindow();
    focus.m_asked.insert(connection,
                         Request{byInput ? focus.m_lastInputTime : 0, at, other ? other->id : 0});
}

quint32 PromptFocus::askedFor(const DesktopFocus::OtherWindow& other,
                              const QString& connection) const {
    const auto found = connection.isEmpty() ? m_asked.cend() : m_asked.constFind(connection);
    if (found == m_asked.cend()) {
        return 0;
    }
    const Request& asked = *found;
    if (asked.userTime == 0 || now() - asked.at > kAskedMilliseconds ||
        other.id != asked.keyboardWindow) {
        return 0;
    }
    // A key or a click anywhere since is the user's turning to something else. The X server tells
    // of every one; without it, only a program that tells of its user's last action can show that
    // there was none (xterm and Tk programs never tell).
    const bool toldBy = other.userTime != 0 && !isAfter(other.userTime, asked.userTime);
    const std::optional<bool> pressed = DesktopInput::instance().pressedAfter(asked.userTime);
    const bool stillThere = pressed ? !*pressed && (other.userTime == 0 || toldBy) : toldBy;
    return stillThere ? asked.userTime : 0;
}

QWidget* PromptFocus::promptInUse() {
    QWidget* active = QApplication::activeWindow();
    return active != nullptr && active->isVisible() && instance().m_prompts.contains(active)
               ? active
               : nullptr;
}

bool PromptFocus::userIsElsewhere() {
    return promptInUse() != nullptr || DesktopFocus::otherProgramWindow().has_value() ||
           DesktopInput::instance().typedElsewhereWithin(kQuietMilliseconds);
}

QWidget* PromptFocus::present(QWidget& prompt) {
    PromptFocus& focus = instance();
    QWidget* inUsePrompt = promptInUse();
    if (inUsePrompt == &prompt) {
        inUsePrompt = nullptr;
    }
    const auto entry = focus.m_prompts.constFind(&prompt);
    const bool adopted = entry != focus.m_prompts.cend();
    QLabel* notice = adopted ? entry->notice.data() : nullptr;
    std::optional<WindowInUse> inUse;
    quint32 askedAt = 0;
    if (inUsePrompt != nullptr) {
        inUse = windowOfPrompt(*inUsePrompt, now() - focus.m_runLastKeyAt < kQuietMilliseconds);
    } else if (const auto other = DesktopFocus::otherProgramWindow()) {
        inUse = windowOfOtherProgram(
            *other, DesktopInput::instance().typedElsewhereWithin(kQuietMilliseconds));
        // A window whose keys decide at once never takes them from another program.
        const bool typed = adopted && entry->keys == Keys::typed;
        askedAt = typed ? focus.askedFor(*other, entry->connection) : 0;
        if (askedAt != 0) {
            focus.m_asked.remove(entry->connection); // one Connect, one prompt
            // Taken before it is shown: no key for it can come sooner.
            Prompt& taking = focus.m_prompts[&prompt];
            taking.tookKeyboard = true;
            taking.takenAt = now();
            taking.takenTime = DesktopInput::instance().serverTime().value_or(0);
        }
    } else if (DesktopInput::instance().typedElsewhereWithin(kQuietMilliseconds)) {
        // The keys go to no window the user works in (the desktop, a window that just closed),
        // but they go on: a prompt that took the keyboard would take the rest of them.
        const QScreen* screen = QGuiApplication::primaryScreen();
        inUse = WindowInUse{
            {}, {}, {}, screen != nullptr ? screen->availableGeometry() : QRect(), true};
    }
    if (!inUse || askedAt != 0) {
        if (notice != nullptr) {
            notice->hide();
        }
        // A prompt the user asked for opens as one that takes no keyboard, then asks for it with
        // the time of the request: Qt would give it the time of the application's last event, and
        // a window manager that compares times would judge that instead of the request.
        prompt.setAttribute(Qt::WA_ShowWithoutActivating, askedAt != 0);
        prompt.show();
        prompt.raise();
        if (askedAt != 0) {
            DesktopFocus::activateForUserAction(*prompt.windowHandle(), askedAt);
        } else {
            prompt.activateWindow();
        }
        return nullptr;
    }
    if (notice != nullptr) {
        notice->setText(noticeFor(*inUse));
        notice->show();
    }
    if (!prompt.isVisible()) {
        // Shown with a user time of 0, which tells the window manager not to give it the keyboard.
        prompt.setAttribute(Qt::WA_ShowWithoutActivating, true);
        prompt.ensurePolished();
        const QSize content = prompt.testAttribute(Qt::WA_Resized)
                                  ? prompt.size().expandedTo(prompt.minimumSizeHint())
                                  : prompt.sizeHint().expandedTo(prompt.minimumSizeHint());
        // The window manager frames it as it framed the window in use; with no window in use, as
        // it would frame any.
        const QMargins border = inUse->frame.isNull() ? DesktopFocus::kAssumedFrame : inUse->border;
        const QPoint place =
            focus.placeBeside(inUse->frame, inUse->screen, content.grownBy(border));
        // Made first, so that the position is the window's own, not its frame's, whatever was
        // made already: the frame goes where it was placed.
        (void)prompt.winId();
        prompt.move(place + QPoint(border.left(), border.top()));
        prompt.show();
    }
    return inUsePrompt;
}

void PromptFocus::runModally(QDialog& dialog,
                             const std::function<void(Qt::WindowModality)>& setModality) {
    const auto modality = [&](Qt::WindowModality to) {
        if (setModality) {
            setModality(to);
        } else {
            dialog.setWindowModality(to);
        }
    };
    // While a modal window of the application is up (the crash report), a window modal to nothing
    // could not be answered: it is modal too, and the one above.
    if (userIsElsewhere() && QApplication::activeModalWidget() == nullptr) {
        modality(Qt::NonModal);
        QEventLoop answered;
        QObject::connect(&dialog, &QDialog::finished, &answered, &QEventLoop::quit);
        present(dialog);
        answered.exec();
        return;
    }
    modality(Qt::ApplicationModal);
    present(dialog);
    dialog.exec();
}

QPoint PromptFocus::placeBeside(const QRect& inUse, const QRect& screenArea, QSize size) const {
    QList<QRect> taken;
    if (!inUse.isNull()) {
        taken.append(inUse);
    }
    for (auto prompt = m_prompts.cbegin(); prompt != m_prompts.cend(); ++prompt) {
        if (const QRect frame = frameOf(*prompt.key());
            prompt.key()->isVisible() && !taken.contains(frame)) {
            taken.append(frame);
        }
    }
    const QRect screen = screenArea.isValid() ? screenArea : QRect(QPoint(0, 0), size);
    QList<QPoint> candidates;
    if (inUse.isNull()) {
        // No window in use to keep clear of: the middle of the screen first.
        candidates.append(screen.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    // Beside the window in use first, then beside each prompt on screen: right, left, below,
    // above.
    for (const QRect& other : std::as_const(taken)) {
        candidates.append({other.right() + 1 + kGap, other.top()});
        candidates.append({other.left() - kGap - size.width(), other.top()});
        candidates.append({other.left(), other.bottom() + 1 + kGap});
        candidates.append({other.left(), other.top() - kGap - size.height()});
    }
    for (const QPoint& place : std::as_const(candidates)) {
        const QRect rect(place, size);
        if (!screen.contains(rect)) {
            continue;
        }
        const bool covers = std::any_of(taken.cbegin(), taken.cend(),
                                        [&](const QRect& other) { return other.intersects(rect); });
        if (!covers) {
            return place;
        }
    }
    // No free place on the screen: at least off the window in use, towards the screen's edge.
    const int right = screen.right() + 1 - size.width();
    return {inUse.center().x() < screen.center().x() ? right : screen.left(), inUse.top()};
}

QWidget* PromptFocus::promptOf(const QObject* receiver) const {
    for (auto prompt = m_prompts.cbegin(); prompt != m_prompts.cend(); ++prompt) {
        auto* widget = const_cast<QWidget*>(prompt.key());
        if (widget == receiver || widget->windowHandle() == receiver) {
            return widget;
        }
    }
    return nullptr;
}

bool PromptFocus::armed(const Prompt& prompt, qint64 at, bool click) {
    if (prompt.keys != Keys::armed) {
        return true;
    }
    // A click is aimed at what the user sees; a key goes wherever the keyboard went, so it counts
    // only once the user has had this prompt in front of the keyboard a moment.
    const qint64 since = click ? prompt.shownAt : prompt.activeAt;
    return since >= 0 && at - since >= kArmMilliseconds;
}

bool PromptFocus::tooSoonAfterTaking(const Prompt& prompt, qint64 at, quint32 keyTime) {
    if (!prompt.tookKeyboard) {
        return false;
    }
    // The server's times tell when the key was pressed, however late the application reads it.
    if (keyTime != 0 && prompt.takenTime != 0) {
        return static_cast<qint32>(keyTime - prompt.takenTime) < kSeenMilliseconds;
    }
    return at - prompt.takenAt < kSeenMilliseconds;
}

bool PromptFocus::drops(QWidget* prompt, bool record, quint32 keyTime) {
    const qint64 at = now();
    const Prompt& entry = m_prompts[prompt];
    const bool runsOnFromElsewhere = m_runRequest != 0 && m_runRequest != entry.request &&
                                     at - m_runLastKeyAt < kQuietMilliseconds;
    // Keys with no time of an X server come from no other program.
    const bool runsOnFromAnotherProgram =
        keyTime != 0 && DesktopInput::instance().runsOnFromElsewhere(keyTime, kQuietMilliseconds);
    const bool unarmed = !armed(entry, at, false) || tooSoonAfterTaking(entry, at, keyTime);
    if (record) {
        m_runLastKeyAt = at;
        if (runsOnFromAnotherProgram) {
            m_runRequest = kDroppedRun;
        } else if (!runsOnFromElsewhere) {
            m_runRequest = unarmed ? kDroppedRun : entry.request;
        }
    }
    return runsOnFromElsewhere || runsOnFromAnotherProgram || unarmed;
}

bool PromptFocus::eventFilter(QObject* watched, QEvent* event) {
    // A key or a click reaches the window first and its widget after: taken once, at the window.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonPress ||
         event->type() == QEvent::MouseButtonRelease) &&
        watched->isWindowType()) {
        // The X server's time on X11: what a request made by this key or click carries.
        m_lastInputTime = static_cast<quint32>(static_cast<QInputEvent*>(event)->timestamp());
        m_lastInputAt = now();
    }
    switch (event->type()) {
    case QEvent::KeyPress: {
        if (!watched->isWindowType()) {
            return false;
        }
        const auto keyTime = static_cast<quint32>(static_cast<QKeyEvent*>(event)->timestamp());
        DesktopInput::instance().received(keyTime);
        QWidget* prompt = promptOf(watched);
        if (prompt == nullptr) {
            m_runRequest = 0; // typing elsewhere (a menu, a settings window) starts no run
            return false;
        }
        return drops(prompt, true, keyTime);
    }
    case QEvent::ShortcutOverride: {
        // Sent to the focus widget before the key itself: an accepted override keeps the key from
        // working a button's shortcut, and the key then meets the rule above.
        auto* widget = qobject_cast<QWidget*>(watched);
        QWidget* prompt = widget != nullptr ? promptOf(widget->window()) : nullptr;
        if (prompt != nullptr &&
            drops(prompt, false,
                  static_cast<quint32>(static_cast<QKeyEvent*>(event)->timestamp()))) {
            event->accept();
            return true;
        }
        return false;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (!watched->isWindowType()) {
            return false;
        }
        QWidget* prompt = promptOf(watched);
        if (prompt == nullptr) {
            return false;
        }
        const Prompt& entry = m_prompts[prompt];
        if (!armed(entry, now(), true)) {
            return true;
        }
        m_runRequest = entry.request; // the user chose this prompt
        return false;
    }
    case QEvent::WindowActivate:
    case QEvent::WindowDeactivate: {
        if (auto found = m_prompts.find(qobject_cast<QWidget*>(watched));
            found != m_prompts.end()) {
            found->activeAt = event->type() == QEvent::WindowActivate ? now() : -1;
        }
        return false;
    }
    case QEvent::Expose: {
        if (auto* window = qobject_cast<QWindow*>(watched); window != nullptr) {
            if (QWidget* prompt = promptOf(window);
                prompt != nullptr && window->isExposed() && m_prompts[prompt].shownAt < 0) {
                m_prompts[prompt].shownAt = now();
            }
        }
        return false;
    }
    case QEvent::Hide: {
        if (auto found = m_prompts.find(qobject_cast<QWidget*>(watched));
            found != m_prompts.end()) {
            found->shownAt = -1;
            found->activeAt = -1;
        }
        return false;
    }
    default:
        return false;
    }
}
