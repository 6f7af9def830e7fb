#!/usr/bin/perl
# Runs a script's work in a child and waits for it, passing interrupts on:
# scripts/services.sh, test.sh and tsan.sh run themselves again through it.
#   supervise.pl [--session] [--uninterruptible] -- PROGRAM ARG...
# bash 5.2 mishandles a signal that comes while it waits for a program or
# expands $(...) or <(...): it may lose a SIGINT (taking it for the program's),
# loop forever in its own SIGINT handler, or read a trap that runs then as
# part of that expansion, fail, and exit with status 2. So the process whose
# pid the caller knows is this one, which takes SIGINT, SIGTERM and SIGHUP in
# Perl and passes the first on to the child: SIGINT as SIGUSR1, so that the
# child never has to take a SIGINT itself, the others as they are. Until its
# handlers are set, a signal ends this process as it would have ended the
# script, before the script did anything. (Perl, from perl-base, which every
# Debian system has: Python takes a SIGINT during its own start-up as an
# exception in its import machinery, and may print it and go on.)
# --session: the child runs in a session of its own, so that an interrupt
#   sent to the caller's process group reaches none of its programs; only
#   what this passes on reaches the child.
# --uninterruptible: SIGINT, SIGTERM and SIGHUP are ignored, here and in the
#   child.
# The child finds this process's pid in QELT_SUPERVISED. This ends as the
# child did; after an interrupt, unless the child took it (ending with 128
# plus its number) or had finished (0), this ends by that interrupt itself.
use strict;
use warnings;
use POSIX ();

my ($session, $uninterruptible);
while (@ARGV && $ARGV[0] ne '--') {
  my $option = shift @ARGV;
  if ($option eq '--session') {
    $session = 1;
  } elsif ($option eq '--uninterruptible') {
    $uninterruptible = 1;
  } else {
    die "supervise.pl: unknown option $option\n";
  }
}
shift @ARGV;
die "usage: supervise.pl [--session] [--uninterruptible] -- PROGRAM ARG...\n" unless @ARGV;

my %passed_as = (INT => 'USR1', TERM => 'TERM', HUP => 'HUP');
my %number = (INT => POSIX::SIGINT(), TERM => POSIX::SIGTERM(), HUP => POSIX::SIGHUP());
my ($child, $received, $passed);

# Handlers run between Perl's own steps, never inside one.
sub pass_on {
  return unless defined $received && $child && !$passed;
  $passed = 1;
  kill $passed_as{$received}, $child;
}

# Held back until the child runs with the caller's dispositions: between the
# fork and the exec it has this process's handlers, which would take an
# interrupt passed on then, and the child would go on as if none had come.
my $interrupts = POSIX::SigSet->new(values %number);
my $mask = POSIX::SigSet->new;
POSIX::sigprocmask(POSIX::SIG_BLOCK(), $interrupts, $mask) or die "supervise.pl: cannot block signals: $!\n";
for my $name (keys %passed_as) {
  if ($uninterruptible) {
    $SIG{$name} = 'IGNORE';
  } elsif (($SIG{$name} // '') ne 'IGNORE') {
    # One the caller had ignored stays ignored, as a shell keeps it.
    $SIG{$name} = sub { $received //= $name; pass_on() };
  }
}

$ENV{QELT_SUPERVISED} = $$;
my $pid = fork // die "supervise.pl: cannot fork: $!\n";
if ($pid == 0) {
  for my $name (keys %passed_as) {
    $SIG{$name} = 'DEFAULT' if ref $SIG{$name};
  }
  POSIX::sigprocmask(POSIX::SIG_SETMASK(), $mask);
  POSIX::setsid() if $session;
  # Should this process be killed (SIGKILL to the caller's process group,
  # which the child need not be in), the child gets SIGTERM rather than going
  # on alone.
  { exec { 'setpriv' } 'setpriv', '--pdeathsig', 'TERM', '--', @ARGV }
  print STDERR "supervise.pl: cannot run setpriv (Debian package util-linux): $!\n";
  POSIX::_exit(127);
}
$child = $pid;
POSIX::sigprocmask(POSIX::SIG_SETMASK(), $mask);
# One that came before the child's pid was known.
pass_on();
my $ended;
do { $ended = waitpid($child, 0) } until $ended == $child || !$!{EINTR};
die "supervise.pl: lost child $child: $!\n" unless $ended == $child;
my $status = $?;
# From here on this ends as decided, whatever comes.
$SIG{$_} = 'IGNORE' for keys %passed_as;
my $code = ($status & 127) ? 128 + ($status & 127) : $status >> 8;
if (defined $received) {
  my $taken = 128 + $number{$received};
  POSIX::_exit($code) if $code == 0 || (($status & 127) == 0 && $code == $taken);
  # Ended before it could take the interrupt, or its handler failed: end as
  # the interrupt ends a program that does not take it.
  $SIG{$received} = 'DEFAULT';
  kill $received, $$;
  POSIX::_exit($taken);
}
POSIX::_exit($code);
