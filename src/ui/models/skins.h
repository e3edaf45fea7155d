#pragma once
// The five skins: the current style, the ticked item and the skin managers of the open
// windows. A window registers its manager when it is created (and gets the current
// style at once) and removes it when it is destroyed; ChangeSkin reaches them all.

#include <QColor>
#include <QPalette>
#include <QString>

#include <functional>
#include <map>

namespace cvx {

class SkinModel {
public:
    using Manager = std::function<void(int style)>;

    int SkinStyle() const { return style_; }
    // The ticked skin item (1-5), 0 when the style matches no item.
    int CheckedItem() const { return checkedItem_; }

    // Item n (1-5): tick it alone and give every manager its style. A number outside
    // 1-5 only applies the current style again.
    void ChangeSkin(int item);
    // A style read from the workspace: ticks its item (none when it matches no item)
    // and applies it.
    void RestoreStyle(int style);

    int AddManager(Manager manager);
    void RemoveManager(int handle);
    int ManagerCount() const { return int(managers_.size()); }

private:
    void apply();
    int style_ = 3;
    int checkedItem_ = 3;
    std::map<int, Manager> managers_;
    int nextHandle_ = 1;
};

// How a style looks: colours for a Fusion palette and the menu bar.
struct SkinLook {
    QString name;
    QColor window, base, alternateBase, text, button, buttonText, highlight, highlightedText, menuBar, menuText;
};
// Styles outside 1-5 (a workspace may hold 0) look like the start style.
SkinLook SkinLookOf(int style);
QPalette SkinPalette(int style);

} // namespace cvx
