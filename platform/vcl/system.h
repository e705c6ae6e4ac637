// The window framework's basic types: the root object, event handlers, the
// framework's exception, and byte strings.
//
// The framework is a small layer of our own over the desktop toolkit, shaped
// after the designer-style form framework the installer window was drawn in:
// forms, labels, buttons, pictures and timers with captions, visibility and
// click and timer events.  Nothing here names the toolkit.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace vcl {

// Text as bytes in the code page of the character set of the font that shows
// it (see TFont::Charset): plain ASCII reads the same in every one of them.
using AnsiString = std::string;

class TObject {
public:
    virtual ~TObject() = default;
};

// An event handler, called with the object that raised the event.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// The framework's exception class.  One that escapes an event handler is shown
// in the standard exception box and the message loop goes on.
class Exception : public std::exception {
public:
    explicit Exception(AnsiString message) : message_(std::move(message)) {}
    const AnsiString& Message() const { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    AnsiString message_;
};

}  // namespace vcl
