#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's whole life: load the USB serial driver stack, wait for the bridge, run the
# updater once on the terminal line as its controlling terminal, report what it saw on the
# report line, and end the machine with the updater's exit status.
#
# Kernel command line: veltrik.scenario=NAME veltrik.adapter=0|1 [veltrik.other=1]
#   veltrik.terminal=LINE veltrik.report=LINE veltrik.debug_exit=0|1
#   /scenarios/NAME/Veltrik.fwu is the update file of the run. veltrik.other=1: another
#   maker's adapter is attached too (USB serial number OTHER; the bridge's is BRIDGE), and
#   is driven by spcp8x5 as ttyUSB0, ahead of the bridge. The terminal and report lines are
#   the serial ports the machine gives them (ttyS1 and ttyS2 on a PC).
# Report rows are "veltrik-guest: KEY: VALUE" (see usb_stage.py).
# With veltrik.debug_exit=1, exit through the debug-exit port 0xf4: 1 + the updater's status,
# or 0x3f when the guest itself failed; the machine ends with twice that value plus 1.
# Without it (a machine with no such port) the guest powers the machine off.

/bin/busybox mkdir -p /bin /proc /sys /dev /tmp
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev

scenario=
adapter=1
other=0
terminal=ttyS1
report_line=ttyS2
debug_exit=1
for word in $(cat /proc/cmdline); do
    case $word in
    veltrik.scenario=*) scenario=${word#*=} ;;
    veltrik.adapter=*) adapter=${word#*=} ;;
    veltrik.other=*) other=${word#*=} ;;
    veltrik.terminal=*) terminal=${word#*=} ;;
    veltrik.report=*) report_line=${word#*=} ;;
    veltrik.debug_exit=*) debug_exit=${word#*=} ;;
    esac
done

report() { echo "veltrik-guest: $*" >"/dev/$report_line"; }

leave() {  # leave CODE: end the machine, through the debug-exit port where there is one
    if [ "$debug_exit" = 1 ]; then
        printf "\\$(printf %03o "$1")" | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
        sleep 1
    fi
    poweroff -f
}

fail() {
    report "guest failure: $*"
    leave 63
}

[ -f "/scenarios/$scenario/Veltrik.fwu" ] || fail "no update file for scenario '$scenario'"

# The bridge's driver stack, in dependency order (less what the kernel has built in).
while read -r module; do
    insmod "/lib/modules/$module.ko" || fail "insmod $module"
done </lib/modules/load-order

# The USB interface of the adapter with this serial number, once ftdi_sio drives it.
interface_of() {
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat "$device/serial" 2>/dev/null)" = "$1" ] || continue
        [ -e "/sys/bus/usb/drivers/ftdi_sio/$(basename "$device"):1.0" ] && echo "$(basename "$device"):1.0"
    done
}

# Both adapters are the same emulated chip, so ftdi_sio takes both at first. The other one
# is handed to spcp8x5, a driver that keeps the line speeds it is given, and bound first,
# so that it gets ttyUSB0 and the bridge ttyUSB1. The new id goes to spcp8x5's usb-serial
# driver (named SPCP8x5 there), which passes it on to its USB interface driver.
bridge=ttyUSB0
if [ "$other" = 1 ]; then
    tries=0
    other_interface=$(interface_of OTHER)
    bridge_interface=$(interface_of BRIDGE)
    while [ -z "$other_interface" ] || { [ "$adapter" = 1 ] && [ -z "$bridge_interface" ]; }; do
        tries=$((tries + 1))
        [ $tries -le 300 ] || fail "the adapters were not bound to ftdi_sio within 15 s"
        sleep 0.05
        other_interface=$(interface_of OTHER)
        bridge_interface=$(interface_of BRIDGE)
    done
    echo "0403 6001" >/sys/bus/usb-serial/drivers/SPCP8x5/new_id || fail "spcp8x5 new_id"
    for interface in $other_interface $bridge_interface; do
        echo "$interface" >/sys/bus/usb/drivers/ftdi_sio/unbind || fail "unbind $interface from ftdi_sio"
    done
    echo "$other_interface" >/sys/bus/usb/drivers/spcp8x5/bind || fail "bind $other_interface to spcp8x5"
    tries=0
    while [ ! -c /dev/ttyUSB0 ]; do
        tries=$((tries + 1))
        [ $tries -le 300 ] || fail "no /dev/ttyUSB0 from spcp8x5 after 15 s"
        sleep 0.05
    done
    if [ "$adapter" = 1 ]; then
        echo "$bridge_interface" >/sys/bus/usb/drivers/ftdi_sio/bind || fail "bind $bridge_interface to ftdi_sio"
        bridge=ttyUSB1
    fi
fi

sysfs=/sys/bus/usb-serial/devices/$bridge
latency=$sysfs/latency_timer
if [ "$adapter" = 1 ]; then
    tries=0
    while [ ! -c "/dev/$bridge" ] || [ ! -e "$latency" ]; do
        tries=$((tries + 1))
        [ $tries -le 300 ] || fail "no /dev/$bridge after 15 s"
        sleep 0.05
    done
    report "ready at: $(cut -d' ' -f1 /proc/uptime)"
    report "driver: $(basename "$(readlink "$sysfs/driver")")"
    # A value of our own, so that giving back the value found is told apart from a default.
    echo 9 >"$latency" || fail "cannot set the latency timer"
    report "latency before: $(cat "$latency")"
else
    sleep 0.5
    report "ready at: $(cut -d' ' -f1 /proc/uptime)"
    [ "$other" = 1 ] || [ ! -e /dev/ttyUSB0 ] || fail "a ttyUSB0 exists without an adapter"
fi
# Which kernel driver drives each line.
listing=
for line in /sys/class/tty/ttyUSB*; do
    [ -e "$line/device/driver" ] && listing="$listing $(basename "$line")=$(basename "$(readlink "$line/device/driver")")"
done
report "drivers:$listing"

# The run itself: in a session of its own whose controlling terminal is the terminal line,
# set to a fast line so that the transcript is not held back, and otherwise as the kernel
# made it.
stty -F "/dev/$terminal" 115200 || fail "cannot set up $terminal"
cat >/tmp/run.sh <<'RUN'
stty -g >/tmp/stty.before
cd "/scenarios/$1" || exit 99
time -o /tmp/time.txt /veltrik-update
echo $? >/tmp/status
stty -g >/tmp/stty.after
# Whatever the updater left unread in the terminal, as the next program would read it.
stty -icanon -echo min 0 time 5
dd bs=64 count=1 2>/dev/null | hexdump -v -e '/1 "%02x"' >/tmp/leftover
stty "$(cat /tmp/stty.before)"
RUN

# Samples every 0.2 s while the updater runs: uptime, the latency timer (or "gone" once the
# adapter is unplugged) and the updater's CPU time in clock ticks (user + system).
sample() {
    pid=
    while [ ! -e /tmp/status ]; do
        [ -n "$pid" ] || pid=$(pidof veltrik-update)
        value=gone
        [ -e "$latency" ] && read -r value <"$latency"
        cpu=-
        if [ -n "$pid" ] && read -r stat 2>/dev/null </proc/$pid/stat; then
            set -- $stat
            shift 13
            cpu=$(($1 + $2))
        fi
        read -r up _ </proc/uptime
        echo "$up $value $cpu" >>/tmp/samples
        sleep 0.2
    done
}

sample &
sampler=$!
(exec setsid -c sh /tmp/run.sh "$scenario") <"/dev/$terminal" >"/dev/$terminal" 2>/tmp/run.err &
wait $!
wait $sampler

[ -f /tmp/status ] || fail "the run did not finish: $(cat /tmp/run.err)"
status=$(cat /tmp/status)
report "updater exit status: $status"
report "terminal before: $(cat /tmp/stty.before)"
report "terminal after: $(cat /tmp/stty.after)"
report "leftover keys: $(cat /tmp/leftover)"
report "cpu: $(tr '\n' ' ' </tmp/time.txt)"
report "latency after: $(cat "$latency" 2>/dev/null || echo gone)"
while read -r line; do
    report "sample: $line"
done </tmp/samples
report "end"
leave $((status + 1))
