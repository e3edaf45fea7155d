#pragma once
// The splash window: borderless, on top, centred, the picture and the version line.
// A click or a key closes it at once; otherwise its model closes it after 3000 ms.

#include <QWidget>

class QLabel;

namespace cvx {

class SplashModel;

class SplashWindow : public QWidget {
    Q_OBJECT
public:
    explicit SplashWindow(SplashModel& model, QWidget* parent = nullptr);
    ~SplashWindow() override;
    QString versionLine() const;

protected:
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    SplashModel& model_;
    QLabel* picture_;
    QLabel* version_;
};

} // namespace cvx
