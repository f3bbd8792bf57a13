#pragma once
// Turns Qt's accessibility on in a benchmark, as a screen reader does.
//
// Qt makes accessibility events (text inserted, cursor moved, value changed,
// ...) only while its platform's accessibility bridge is active, which the
// bridge switches on when a screen reader registers on the desktop's
// accessibility bus. The offscreen platform has no bus: this flips the same
// switch the bridge does (QPlatformAccessibility::setActive, exported by
// QtGui as private API; declared here by name, as no private headers are
// installed) and installs a handler that takes every event and does nothing
// with it, so what is measured is what the window spends making them.

#include <QAccessible>

class QPlatformAccessibility {
public:
    void setActive(bool active);
};
class QPlatformIntegration {
public:
    QPlatformAccessibility* accessibility() const;
};
class QGuiApplicationPrivate {
public:
    static QPlatformIntegration* platform_integration;
};

// Call after the QApplication exists; true when accessibility is on.
inline bool turn_accessibility_on()
{
    QAccessible::installUpdateHandler([](QAccessibleEvent*) {});
    if (QPlatformIntegration* integration = QGuiApplicationPrivate::platform_integration) {
        if (QPlatformAccessibility* a = integration->accessibility())
            a->setActive(true);
    }
    return QAccessible::isActive();
}
