#include "app/interface/prompts/QFMessageBoxPresenter.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include <vector>

QFAlertAnswer QFMessageBoxPresenter::present(const QFAlertRequest& request) {
    QMessageBox box;
    box.setWindowTitle(QGuiApplication::applicationDisplayName());
    box.setText(request.title);
    box.setInformativeText(request.text);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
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
    box.raise();
    box.activateWindow();
    box.exec();

    QFAlertAnswer answer;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            answer.response = kAlertFirstButton + static_cast<int>(i);
        }
    }
    answer.suppressed = request.showsSuppression && suppression.isChecked();
    return answer;
}
