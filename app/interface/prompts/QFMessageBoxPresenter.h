/** @brief Alerts as modal message boxes. */
#pragma once

#include "app/core/support/QFAlert.h"

#include <vector>

class QMessageBox;

/// Shows each alert as an application-modal message box brought to the front, with its buttons
/// in the order given and the suppression check box when asked for. Main thread only.
class QFMessageBoxPresenter : public QFAlertPresenter {
public:
    QFAlertAnswer present(const QFAlertRequest& request) override;
    void dismissAll() override;

private:
    /// The boxes open now, the innermost last (an alert may open while another waits), and
    /// whether each was dismissed.
    struct OpenBox {
        QMessageBox* box;
        bool dismissed;
    };
    std::vector<OpenBox> m_open;
};
