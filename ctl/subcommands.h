#pragma once
// Each subcommand's entry: its arguments after the subcommand's name, its
// exit code back.

#include <QStringList>

int run_discover(const QStringList& args);
int run_info(const QStringList& args);
int run_config(const QStringList& args);
int run_motor_test(const QStringList& args);
int run_stream(const QStringList& args);
int run_upgrade(const QStringList& args);
int run_send(const QStringList& args);
int run_export(const QStringList& args);
int run_station(const QStringList& args);
int run_results(const QStringList& args);
int run_report(const QStringList& args);

// The window's buttons: one entry serves every button verb (its name is the
// second word of args[0]).
int run_button(const QStringList& args);
int run_completion(const QStringList& args);
