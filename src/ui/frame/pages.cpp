/*
 * Gives pages their plain background and sorts stored planet links into usable and unusable. Both
 * link checks rely on exceptions: the PlanetLink constructor rejects a bad address, ensure_integer
 * a bad planet id.
 */
#include "ui/frame/pages.h"

#include "shell/errors.h"
#include "shell/utils.h"
#include "ui/palette.h"

namespace tarnwick {

namespace {

constexpr char kUnusable[] = "链接无效: 不是当前社区的星球链接, 请删除后重新添加";

}  // namespace

PageFrame::PageFrame(QWidget* master) : QFrame(master) {
  setAutoFillBackground(true);
  QPalette p = palette();
  p.setColor(QPalette::Window, palette::gray95);
  setPalette(p);
  setFrameShape(QFrame::NoFrame);
}

bool planet_link_usable(const PlanetLink& link) {
  try {
    (void)PlanetLink(link.name, link.link);  // validates the link against the configured community address
    return true;
  } catch (const ValidationError&) {
    return false;
  }
}

void mark_unusable_links(QComboBox* chooser, const std::vector<PlanetLink>& links) {
  const QString mark = QString::fromUtf8(kUnusable);
  for (int i = 0; i < chooser->count() && i < int(links.size()); ++i) {
    if (planet_link_usable(links[i])) continue;
    QString tip = chooser->itemData(i, Qt::ToolTipRole).toString();
    // The prefix test makes repeated marking harmless: "120 条帖子" becomes the mark, a line break
    // and "120 条帖子", and a second pass finds the mark in front and keeps the tip.
    if (!tip.startsWith(mark)) tip = tip.isEmpty() ? mark : mark + QChar(u'\n') + tip;
    chooser->setItemData(i, tip, Qt::ToolTipRole);
    chooser->setItemData(i, mark, Qt::AccessibleDescriptionRole);
    chooser->setItemData(i, palette::gray50, Qt::ForegroundRole);
  }
}

std::int64_t planet_group_id(const PlanetLink& link) {
  try {
    return ensure_integer(link.group_id());
  } catch (const InvalidValueError&) {
    // Thrown again with the planet's name, so the message tells which link to delete.
    throw InvalidValueError("星球 " + link.name + " 的链接中的星球编号无效, 请删除后重新添加");
  }
}

}  // namespace tarnwick
