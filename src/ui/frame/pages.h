// What every page of the main window shares: its frame, and whether a stored planet link can still be opened.
#pragma once

#include <QComboBox>
#include <QFrame>

#include <cstdint>
#include <vector>

#include "db/models.h"

namespace tarnwick {

// Every page of the main window: square corners on a gray95 background.
class PageFrame : public QFrame {
  Q_OBJECT
 public:
  explicit PageFrame(QWidget* master);
};

// Whether a stored planet link still names a planet of the configured community. A link saved under another
// address is listed with the others but cannot be opened.
bool planet_link_usable(const PlanetLink& link);

// Greys the chooser's entries whose links are unusable and says why in their description and at the start of
// their tool tip, before what the tip said already (the download page's coverage); marking again changes
// nothing. The entries keep the planet's name as their text. `links` are in the chooser's order.
void mark_unusable_links(QComboBox* chooser, const std::vector<PlanetLink>& links);

// The planet id a search or an export filters by. A link whose id is not a whole number that fits 64 bits
// fails with InvalidValueError: taken as 0 it would silently mean "all planets".
std::int64_t planet_group_id(const PlanetLink& link);

}  // namespace tarnwick
