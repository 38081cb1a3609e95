// A read-only window showing the release history. Created once by the main widget and kept: closing it
// only hides it, so the next opening shows the same window with its size and scroll position.
#ifndef KORVO_CHANGEHISTORYWINDOW_H
#define KORVO_CHANGEHISTORYWINDOW_H

#include <QMainWindow>

class QTextEdit;
class QVBoxLayout;

// The window's widgets; owns nothing (they belong to the window).
class ChangeHistoryWindowForm
{
public:
    QWidget* centralwidget = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QTextEdit* textEdit = nullptr;

    void setupUi(QMainWindow* window);
    void retranslateUi(QMainWindow* window);
};

class ChangeHistoryWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ChangeHistoryWindow(QWidget* parent);
    ~ChangeHistoryWindow() override;

private:
    ChangeHistoryWindowForm* ui;
};

#endif
