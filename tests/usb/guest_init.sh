#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The guest's whole life: load the USB serial driver stack, wait for the bridge, run the
# updater once on the terminal line as its controlling terminal, report what it saw on the
# report line, and end the machine with the updater's exit status.
#
# Kernel command line: veltrik.scenario=NAME veltrik.adapter=0|1 [veltrik.other=1]
#   [veltrik.container=1] [veltrik.sigterm_after=BYTES] [veltrik.doctor=1]
#   [veltrik.holder=microcom] [veltrik.user=operator]
#   veltrik.terminal=LINE veltrik.report=LINE veltrik.debug_exit=0|1
#   /scenarios/NAME/Veltrik.fwu is the update file of the run. veltrik.other=1: another
#   maker's adapter is attached too (USB serial number OTHER; the bridge's is BRIDGE), and
#   is driven by spcp8x5 as ttyUSB0, ahead of the bridge. veltrik.container=1: the updater
#   runs as in a container given the bridge under another name: in a mount namespace whose
#   /dev holds only ttyUSB0, a node with the bridge's device number, while sysfs stays the
#   guest's, where ttyUSB0 is the other adapter. veltrik.sigterm_after=BYTES: the updater is
#   sent SIGTERM once it has written that many bytes. veltrik.doctor=1: veltrik-doctor runs
#   first, in the same place and as the same user as the updater. veltrik.holder=microcom:
#   busybox's terminal program holds the bridge's line, with its lock file in /var/lock, all
#   through. veltrik.user=operator: the report and the updater run as a user outside the
#   group dialout, which the lines belong to. The terminal and report lines are the serial
#   ports the machine gives them (ttyS1 and ttyS2 on a PC).
# Report rows are "veltrik-guest: KEY: VALUE" (see usb_stage.py).
# With veltrik.debug_exit=1, exit through the debug-exit port 0xf4: 1 + the updater's status,
# or 0x3f when the guest itself failed; the machine ends with twice that value plus 1.
# Without it (a machine with no such port) the guest powers the machine off.

/bin/busybox mkdir -p /bin /proc /sys /dev /tmp
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /var/lock && chmod 1777 /var/lock  # the serial lines' lock directory

scenario=
adapter=1
other=0
terminal=ttyS1
report_line=ttyS2
debug_exit=1
container=0
sigterm_after=
doctor=0
holder=
user=
for word in $(cat /proc/cmdline); do
    case $word in
    veltrik.scenario=*) scenario=${word#*=} ;;
    veltrik.adapter=*) adapter=${word#*=} ;;
    veltrik.other=*) other=${word#*=} ;;
    veltrik.terminal=*) terminal=${word#*=} ;;
    veltrik.report=*) report_line=${word#*=} ;;
    veltrik.debug_exit=*) debug_exit=${word#*=} ;;
    veltrik.container=*) container=${word#*=} ;;
    veltrik.sigterm_after=*) sigterm_after=${word#*=} ;;
    veltrik.doctor=*) doctor=${word#*=} ;;
    veltrik.holder=*) holder=${word#*=} ;;
    veltrik.user=*) user=${word#*=} ;;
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

# Users and groups as a distribution has them: the serial lines belong to the group dialout,
# of which the operator is no member.
mkdir -p /etc
chmod 1777 /tmp
echo "root:x:0:0:root:/:/bin/sh" >/etc/passwd
echo "operator:x:1000:1000:operator:/tmp:/bin/sh" >>/etc/passwd
printf 'root:x:0:\ndialout:x:20:\noperator:x:1000:\n' >/etc/group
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
# The lines as udev leaves them: read and write for root and the group dialout.
for line in /dev/ttyUSB*; do
    [ -c "$line" ] && chgrp dialout "$line" && chmod 0660 "$line"
done
# Which kernel driver drives each line.
listing=
for line in /sys/class/tty/ttyUSB*; do
    [ -e "$line/device/driver" ] && listing="$listing $(basename "$line")=$(basename "$(readlink "$line/device/driver")")"
done
report "drivers:$listing"

# A container's /dev: the bridge's line as ttyUSB0, the name the kernel gave the other
# adapter, and what a program needs besides.
if [ "$container" = 1 ]; then
    mkdir /tmp/container-dev
    numbers=$(cat "/sys/class/tty/$bridge/dev")
    mknod /tmp/container-dev/ttyUSB0 c "${numbers%:*}" "${numbers#*:}" || fail "mknod ttyUSB0"
    mknod /tmp/container-dev/null c 1 3 || fail "mknod null"
    mknod /tmp/container-dev/tty c 5 0 || fail "mknod tty"
    report "container dev: $(ls -ln /tmp/container-dev | grep -v '^total' | tr -s ' ' | tr '\n' ';')"
fi

# A terminal program on the bridge's line: it takes the line's lock file and holds the line
# open, and its input never ends, so it stays.
if [ "$holder" = microcom ]; then
    mkfifo /tmp/holder.in
    (microcom -s 115200 "/dev/$bridge" </tmp/holder.in >/dev/null 2>/tmp/holder.err &)
    exec 7>/tmp/holder.in
    tries=0
    while [ ! -s "/var/lock/LCK..$bridge" ]; do
        tries=$((tries + 1))
        [ $tries -le 100 ] || fail "microcom made no lock file: $(cat /tmp/holder.err)"
        sleep 0.05
    done
    report "holder: microcom, PID $(pidof microcom), lock file $(tr -d ' \n' <"/var/lock/LCK..$bridge")"
fi

# Runs a command in the scenario's directory as the scenario's user.
as_user() {
    if [ -n "$user" ]; then
        su -s /bin/sh "$user" -c "$*"
    else
        sh -c "$*"
    fi
}

# The report first, in the same place and as the same user as the updater after it.
if [ "$doctor" = 1 ]; then
    (cd "/scenarios/$scenario" && as_user /veltrik-doctor) >/tmp/doctor.txt 2>&1
    report "doctor exit status: $?"
    while IFS= read -r line; do
        report "doctor: $line"
    done </tmp/doctor.txt
fi

# The run itself: in a session of its own whose controlling terminal is the terminal line,
# set to a fast line so that the transcript is not held back, and otherwise as the kernel
# made it.
stty -F "/dev/$terminal" 115200 || fail "cannot set up $terminal"
cat >/tmp/run.sh <<'RUN'
stty -g >/tmp/stty.before
cd "/scenarios/$1" || exit 99
if [ -n "$2" ]; then
    time -o /tmp/time.txt su -s /bin/sh "$2" -c /veltrik-update
else
    time -o /tmp/time.txt /veltrik-update
fi
echo $? >/tmp/status
stty -g >/tmp/stty.after
# Whatever the updater left unread in the terminal, as the next program would read it.
stty -icanon -echo min 0 time 5
dd bs=64 count=1 2>/dev/null | hexdump -v -e '/1 "%02x"' >/tmp/leftover
stty "$(cat /tmp/stty.before)"
RUN

# Samples every 0.2 s while the updater runs: uptime, the latency timer (or "gone" once the
# adapter is unplugged) and the updater's CPU time in clock ticks (user + system). Sends the
# updater SIGTERM once it has written sigterm_after bytes, if that is given.
sample() {
    pid=
    while [ ! -e /tmp/status ]; do
        [ -n "$pid" ] || pid=$(pidof veltrik-update)
        if [ -n "$sigterm_after" ] && [ -n "$pid" ]; then
            written=$(sed -n 's/^wchar: //p' /proc/$pid/io 2>/dev/null)
            if [ -n "$written" ] && [ "$written" -ge "$sigterm_after" ]; then
                kill -TERM "$pid"
                report "sigterm after: $written bytes written"
                sigterm_after=
            fi
        fi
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
if [ "$container" = 1 ]; then
    (exec setsid -c unshare -m sh -c 'mount --bind /tmp/container-dev /dev && exec sh /tmp/run.sh "$0" "$1"' \
        "$scenario" "$user") <"/dev/$terminal" >"/dev/$terminal" 2>/tmp/run.err &
else
    (exec setsid -c sh /tmp/run.sh "$scenario" "$user") <"/dev/$terminal" >"/dev/$terminal" 2>/tmp/run.err &
fi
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
report "lock files after: $(ls /var/lock | tr '\n' ' ')"
while read -r line; do
    report "sample: $line"
done </tmp/samples
report "end"
leave $((status + 1))
