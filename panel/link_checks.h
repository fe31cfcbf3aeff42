/*
 * link_checks.h - which routing entries the panel can show and edit.
 *
 * A LinkTable reaches the panel from the driver and from the preset, that
 * is from any program that wrote a record: its targets index the panel's
 * tables of pins only after these checks.
 */
#ifndef VK_PANEL_LINK_CHECKS_H
#define VK_PANEL_LINK_CHECKS_H

#include "mixer_record.h"

/* Columns with destination pins: the three clients; the inputs have none. */
#define LINK_DESTINATION_COLUMNS 3

/* The entry's target names a destination pin. */
static inline bool LinkTargetInRange(const LinkEntry *Entry)
{
  return Entry->TargetColumn >= 0 && Entry->TargetColumn < LINK_DESTINATION_COLUMNS && Entry->TargetPin >= 0 &&
         Entry->TargetPin < LINK_PINS;
}

/* The wire that leaves source pin Pin of Column, or NULL when the pin is
 * not wired or its target lies outside the destination pins. */
static inline const LinkEntry *LinkWire(const LinkTable *Table, int Column, int Pin)
{
  if (Column < 0 || Column >= LINK_COLUMNS || Pin < 0 || Pin >= LINK_PINS)
    return NULL;
  const LinkEntry *entry = &Table->Entry[Column][Pin];
  return entry->Active != 0 && LinkTargetInRange(entry) ? entry : NULL;
}

#endif
