# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: The libquery-storage authors
# shellcheck shell=sh
# The marker lines through which the test device reports on its serial
# console. Sourced by the device's /init and checks (busybox sh) and by the
# host side (tests/device/stage.sh), which tells pass from fail by
# these lines alone: the emulator's exit status says nothing.

DEVICE_MARK='@@device-test'

device_pass() { echo "$DEVICE_MARK PASS $1"; }
# device_fail NAME WHY...
device_fail() { _name=$1; shift; echo "$DEVICE_MARK FAIL $_name: $*"; }
# The system bus is up and the checks start.
device_ready() { echo "$DEVICE_MARK ready"; }
# Every check named to the device has run.
device_done() { echo "$DEVICE_MARK done"; }
# Around the copy of the system log at the end.
device_log_begin() { echo "$DEVICE_MARK system log {"; }
device_log_end() { echo "$DEVICE_MARK system log }"; }
