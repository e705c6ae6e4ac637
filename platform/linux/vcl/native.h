// The toolkit's objects behind the framework's forms, controls and timers.
// Only the framework's implementation and its tests include this header.
#pragma once

#include <QFont>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "platform/vcl/extctrls.h"
#include "platform/vcl/forms.h"

namespace vcl {

struct NativeControl {
    QPointer<QWidget> widget;  // a child of the form's window
    QImage picture;            // TImage only: the bitmap as loaded
};

// The form's top-level window: it turns the toolkit's show and close events
// into the form's OnShow and Close.
class FormWindow : public QWidget {
public:
    explicit FormWindow(TForm* form) : form_(form) {}

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    TForm* form_;
};

struct NativeForm {
    explicit NativeForm(TForm* form) : window(new FormWindow(form)) {}
    ~NativeForm() { delete window; }
    FormWindow* window;
};

struct NativeTimer {
    QTimer timer;
};

// Where a window of this place and size goes so that it lies inside the
// screen's available area: moved no further than it must.
QPoint PlaceInside(const QRect& window, const QRect& area);

// Keeps the toolkit's bridge to assistive technology from ending the
// program on a call it would misread (accessibility_guard.cpp).
void StartAccessibilityGuard(QObject* application);

// Text held in a character set's code page, as the toolkit shows it.
QString DecodeText(const AnsiString& text, int charset);

// The toolkit's font for a design's font, with the face replaced by an
// installed one where the machine lacks it.
QFont ToQFont(const TFont& font);

// The installed face that stands in for a design's face name.
QString InstalledFace(const QString& face);

}  // namespace vcl
