#!/usr/bin/perl
# Talks to the appliance's qemu through its monitor socket (QMP).
#   qmp.pl SOCKET plug ID DRIVER PORT [PROP=VALUE...]  device_add on the xHCI bus
#   qmp.pl SOCKET unplug ID                            device_del, waits until gone
#   qmp.pl SOCKET key KEY...                           keys to the USB keyboard (e.g. a shift-b ret)
#   qmp.pl SOCKET hmp 'TEXT'                           a human monitor command, prints its output
#   qmp.pl SOCKET raw COMMAND ['{JSON ARGUMENTS}']     any command, prints its return value as JSON
# Exit status 0 on success; 1 with the monitor's error text on standard error.
use strict;
use warnings;
use IO::Socket::UNIX;
use IO::Select;
use JSON::PP;
use Time::HiRes qw(time);

my $json = JSON::PP->new->canonical;
my ($path, $what, @args) = @ARGV;
die "usage: qmp.pl SOCKET plug|unplug|key|hmp|raw ...\n" unless $path && $what;

my $sock = IO::Socket::UNIX->new(Type => SOCK_STREAM, Peer => $path)
    or die "qmp: cannot connect to $path: $!\n";
my $select = IO::Select->new($sock);
my $buffer = '';
my @events;

# One JSON object per line; events that arrive in between are kept.
sub receive {
    my ($deadline) = @_;
    while (1) {
        if ($buffer =~ s/^([^\n]*)\n//) {
            my $line = $1;
            next if $line =~ /^\s*$/;
            return $json->decode($line);
        }
        my $left = $deadline - time;
        die "qmp: no answer from the monitor\n" if $left <= 0 || !$select->can_read($left);
        my $n = sysread($sock, $buffer, 65536, length $buffer);
        die "qmp: monitor closed the connection\n" unless $n;
    }
}

sub command {
    my ($name, $arguments) = @_;
    my %request = (execute => $name);
    $request{arguments} = $arguments if $arguments;
    print $sock $json->encode(\%request), "\n";
    while (1) {
        my $reply = receive(time + 30);
        if (exists $reply->{event}) { push @events, $reply; next; }
        die "qmp: $name: $reply->{error}{desc}\n" if $reply->{error};
        return $reply->{return};
    }
}

sub waitEvent {
    my ($name, $device, $seconds) = @_;
    my $deadline = time + $seconds;
    while (1) {
        for my $event (@events) {
            return 1 if $event->{event} eq $name && ($event->{data}{device} // '') eq $device;
        }
        @events = ();
        push @events, receive($deadline);
    }
}

receive(time + 10); # greeting
command('qmp_capabilities');

if ($what eq 'plug') {
    my ($id, $driver, $port, @props) = @args;
    die "usage: qmp.pl SOCKET plug ID DRIVER PORT [PROP=VALUE...]\n" unless defined $port;
    my %arguments = (id => $id, driver => $driver, bus => 'xhci.0', port => "$port");
    for (@props) {
        my ($key, $value) = split /=/, $_, 2;
        die "qmp: property $_ is not KEY=VALUE\n" unless defined $value;
        $arguments{$key} = $value;
    }
    command('device_add', \%arguments);
} elsif ($what eq 'unplug') {
    my ($id) = @args;
    die "usage: qmp.pl SOCKET unplug ID\n" unless defined $id;
    command('device_del', { id => $id });
    waitEvent('DEVICE_DELETED', $id, 30);
} elsif ($what eq 'key') {
    die "usage: qmp.pl SOCKET key KEY...\n" unless @args;
    for my $combo (@args) {
        my @keys = map { { type => 'qcode', data => $_ } } split /-/, $combo;
        command('send-key', { keys => \@keys });
    }
} elsif ($what eq 'hmp') {
    print command('human-monitor-command', { 'command-line' => join(' ', @args) });
} elsif ($what eq 'raw') {
    my ($name, $arguments) = @args;
    die "usage: qmp.pl SOCKET raw COMMAND ['{JSON}']\n" unless $name;
    my $result = command($name, defined $arguments ? $json->decode($arguments) : undef);
    print JSON::PP->new->canonical->allow_nonref->encode($result), "\n";
} else {
    die "qmp: unknown request $what\n";
}
