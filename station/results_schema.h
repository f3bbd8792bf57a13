#pragma once
// The results database's tables, one step a schema version: step N brings a
// database from version N to N + 1. A fresh database takes every step, so that
// it has the very shape a migrated one has.

#include <QStringList>
#include <QtGlobal>

#include <vector>

// results_schema_steps(postgres)[N]: the statements that bring version N to N + 1.
std::vector<QStringList> results_schema_steps(bool postgres);

// Any number that fits the key of PostgreSQL's advisory locks: the one
// stations take while they create or migrate the schema.
constexpr qint64 RESULTS_SCHEMA_LOCK_KEY = 0x4C69446172524442;  // "LiDarRDB"
