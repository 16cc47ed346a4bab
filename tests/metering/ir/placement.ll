; Where the metering pass puts block updates, flushes and commits, checked on the IR it emits
; (CHECK) and on its block map (MAP). The constants are fixed by the function's name and the
; block's position, so they are pinned here: any change to the hash changes every signature.

declare void @g()
declare void @abort() noreturn
declare i32 @__gxx_personality_v0(...)

; CHECK-DAG: @__vemt_thread_meters = external hidden thread_local(initialexec) global { i64, i64, i64, i64, i64, i64 }

; One block of three instructions: its update is flushed before the return, then the commit.
; CHECK-LABEL: define i64 @leaf(
; CHECK-NEXT: %a = mul i64 %x, 3
; CHECK-NEXT: %b = add i64 %a, 1
; CHECK-NEXT: [[FUEL:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[NEWFUEL:%.*]] = add i64 [[FUEL]], 3
; CHECK-NEXT: store i64 [[NEWFUEL]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[SIG:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[NEWSIG:%.*]] = xor i64 [[SIG]], 7013026382677720913
; CHECK-NEXT: store i64 [[NEWSIG]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: ret i64 %b
; MAP-LABEL: function leaf
; MAP-NEXT: block 0 3 61534656a3f2bf51
define i64 @leaf(i64 %x) {
  %a = mul i64 %x, 3
  %b = add i64 %a, 1
  ret i64 %b
}

; Blocks that only pass control on carry no update; the function still commits.
; CHECK-LABEL: define void @jumps(
; CHECK-NOT: @__thread_local
; CHECK: call void @__commit_tls()
; CHECK-NEXT: ret void
; MAP-LABEL: function jumps
; MAP-NEXT: function
define void @jumps(i1 %c) {
entry:
  br i1 %c, label %a, label %b
a:
  br label %b
b:
  ret void
}

; Pending amounts go to the thread before a call; a second call with nothing entered in
; between, and the return after it, need no flush.
; CHECK-LABEL: define void @calls(
; CHECK: store i64 {{.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: call void @g()
; CHECK-NEXT: call void @g()
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: ret void
define void @calls() {
  call void @g()
  call void @g()
  ret void
}

; A loop of one block that calls nothing and has a computable trip count carries no update at
; all: its exit adds the block's cost times the trip count (%n), and its constant when the
; count is odd, as %n updates in the block would.
; CHECK-LABEL: define i64 @sum(
; CHECK: loop:
; CHECK-NOT: @__thread_local
; CHECK-NOT: xor i64 %vemt
; CHECK: exit:
; CHECK-NEXT: [[FUEL:%.*]] = mul i64 %n, 4
; CHECK-NEXT: [[ODD:%.*]] = and i64 %n, 1
; CHECK-NEXT: [[MASK:%.*]] = sub i64 0, [[ODD]]
; CHECK-NEXT: [[SIG:%.*]] = and i64 [[MASK]], -837378807840589844
; CHECK: add i64 {{.*}}, [[FUEL]]
; CHECK: store i64 {{.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: xor i64 {{.*}}, [[SIG]]
; MAP-LABEL: function sum
; MAP-NEXT: block 1 4 f46108693038b7ec
define i64 @sum(i64 %n) {
entry:
  br label %loop
loop:
  %i = phi i64 [ 0, %entry ], [ %next, %loop ]
  %s = phi i64 [ 0, %entry ], [ %s2, %loop ]
  %s2 = add i64 %s, %i
  %next = add i64 %i, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %loop
exit:
  ret i64 %s2
}

; A loop around a diamond: head and latch run on every trip, so the exit adds their costs and
; constants as many times as the loop ran (3 + 3 per trip, head ^ latch when %n is odd); each
; arm keeps its own update (2 and its constant). The block map still lists each block's own
; cost and constant.
; CHECK-LABEL: define i64 @loop_diamond(
; CHECK: head:
; CHECK-NOT: xor i64 %vemt
; CHECK: even:
; CHECK: add i64 %vemt.fuel.0, 2
; CHECK-NEXT: xor i64 %vemt.signature.0, 4269541595540751509
; CHECK: other:
; CHECK: add i64 %vemt.fuel.0, 2
; CHECK-NEXT: xor i64 %vemt.signature.0, -1343036027795104252
; CHECK: latch:
; CHECK-NOT: xor i64 %vemt
; CHECK: exit:
; CHECK-NEXT: [[FUEL:%.*]] = mul i64 %n, 6
; CHECK-NEXT: [[ODD:%.*]] = and i64 %n, 1
; CHECK-NEXT: [[MASK:%.*]] = sub i64 0, [[ODD]]
; CHECK-NEXT: [[SIG:%.*]] = and i64 [[MASK]], 3384603686193255084
; CHECK-NEXT: add i64 %vemt.fuel.1, [[FUEL]]
; CHECK-NEXT: xor i64 %vemt.signature.1, [[SIG]]
; MAP-LABEL: function loop_diamond
; MAP-NEXT: block 1 3 dfa006a70475b6b0
; MAP-NEXT: block 2 2 3b407575cbf60495
; MAP-NEXT: block 3 2 ed5c93d932b89e04
; MAP-NEXT: block 4 3 f15881b9c173641c
define i64 @loop_diamond(i64 %n, i64 %m) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %next, %latch ]
  %s = phi i64 [ 0, %entry ], [ %s3, %latch ]
  %odd = and i64 %i, 1
  %c = icmp eq i64 %odd, 0
  br i1 %c, label %even, label %other
even:
  %s1 = add i64 %s, %i
  br label %latch
other:
  %s2 = mul i64 %s, %m
  br label %latch
latch:
  %s3 = phi i64 [ %s1, %even ], [ %s2, %other ]
  %next = add i64 %i, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %head
exit:
  ret i64 %s3
}

; A loop tested at its top: the header runs once more than the body (T = %n + 1 times against
; %n), so the exit adds the header's amounts T times and the body's T - 1 times.
; CHECK-LABEL: define i64 @top_tested(
; CHECK: [[TRIPS:%.*]] = add i64 %n, 1
; CHECK: head:
; CHECK-NOT: xor i64
; CHECK: exit:
; CHECK-NEXT: [[FULL:%.*]] = sub i64 [[TRIPS]], 1
; CHECK-NEXT: mul i64 [[TRIPS]], 2
; CHECK: and i64 {{.*}}, 8208006289060093899
; CHECK-NEXT: mul i64 [[FULL]], 4
; CHECK: and i64 {{.*}}, 664275445810919415
; MAP-LABEL: function top_tested
; MAP-NEXT: block 1 2 71e8b23b65995fcb
; MAP-NEXT: block 2 4 937faff9c92f7f7
define i64 @top_tested(i64 %n) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %next, %body ]
  %s = phi i64 [ 0, %entry ], [ %s2, %body ]
  %done = icmp eq i64 %i, %n
  br i1 %done, label %exit, label %body
body:
  %s1 = mul i64 %s, 3
  %s2 = add i64 %s1, %i
  %next = add i64 %i, 1
  br label %head
exit:
  ret i64 %s
}

; A call in a loop observes the amounts of the trips so far, so the loop keeps its updates.
; CHECK-LABEL: define i64 @calls_in_loop(
; CHECK: call void @g()
; CHECK: latch:
; CHECK: add i64 %vemt.fuel.1, 6
; CHECK: exit:
; CHECK-NOT: mul i64
; CHECK: ret i64
define i64 @calls_in_loop(i64 %n) {
entry:
  br label %head
head:
  %i = phi i64 [ 0, %entry ], [ %next, %latch ]
  %odd = and i64 %i, 1
  %c = icmp eq i64 %odd, 0
  br i1 %c, label %call, label %latch
call:
  call void @g()
  br label %latch
latch:
  %next = add i64 %i, 1
  %done = icmp eq i64 %next, %n
  br i1 %done, label %exit, label %head
exit:
  ret i64 %i
}

; An invoke is work; the landing pad's update follows the landingpad; what the cleanup enters
; after its last call is flushed before resume, which never commits.
; CHECK-LABEL: define void @cleanup(
; CHECK: store i64 {{.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: invoke void @g()
; CHECK: done:
; CHECK-NEXT: call void @__commit_tls()
; CHECK-NEXT: ret void
; CHECK: lpad:
; CHECK-NEXT: %lp = landingpad
; CHECK-NEXT: cleanup
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: call void @g()
; CHECK: more:
; CHECK-NEXT: %code = extractvalue
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK: store i64 {{.*}}, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NOT: __commit_tls
; CHECK: resume
define void @cleanup() personality i8* bitcast (i32 (...)* @__gxx_personality_v0 to i8*) {
entry:
  invoke void @g() to label %done unwind label %lpad
done:
  ret void
lpad:
  %lp = landingpad { i8*, i32 } cleanup
  call void @g()
  br label %more
more:
  %code = extractvalue { i8*, i32 } %lp, 1
  resume { i8*, i32 } %lp
}

; A function that never returns does not commit.
; CHECK-LABEL: define void @dies(
; CHECK-NOT: __commit_tls
; CHECK: unreachable
define void @dies() {
  call void @abort()
  unreachable
}

; The commit goes before a musttail call, since nothing may stand between it and the return.
; CHECK-LABEL: define i64 @forwards(
; CHECK: call void @__commit_tls()
; CHECK-NEXT: %r = musttail call i64 @leaf(i64 %x)
; CHECK-NEXT: ret i64 %r
define i64 @forwards(i64 %x) {
  %r = musttail call i64 @leaf(i64 %x)
  ret i64 %r
}

; Left alone: the runtime's commit, fuel check and atomic routines, bodies that live elsewhere,
; and a sanitiser's constructor, which registers the module with its runtime at load.
; CHECK-LABEL: define void @__commit_tls(
; CHECK-NEXT: call void @__check_fuel(i64 1)
; CHECK-NEXT: ret void
define void @__commit_tls() {
  call void @__check_fuel(i64 1)
  ret void
}

; CHECK-LABEL: define void @__check_fuel(
; CHECK-NEXT: %twice = add i64 %amount, %amount
; CHECK-NEXT: ret void
define void @__check_fuel(i64 %amount) {
  %twice = add i64 %amount, %amount
  ret void
}

; CHECK-LABEL: define void @__vemt_atomic_max(
; CHECK-NEXT: store atomic i64 %value, i64* %target monotonic
; CHECK-NEXT: ret void
define void @__vemt_atomic_max(i64* %target, i64 %value) {
  store atomic i64 %value, i64* %target monotonic, align 8
  ret void
}

; CHECK-LABEL: define available_externally i64 @elsewhere(
; CHECK-NEXT: %y = mul i64 %x, %x
; CHECK-NEXT: ret i64 %y
define available_externally i64 @elsewhere(i64 %x) {
  %y = mul i64 %x, %x
  ret i64 %y
}

@llvm.global_ctors = appending global [1 x { i32, void ()*, i8* }] [{ i32, void ()*, i8* } { i32 65535, void ()* @asan.module_ctor, i8* null }]

; CHECK-LABEL: define internal void @asan.module_ctor(
; CHECK-NEXT: call void @g()
; CHECK-NEXT: ret void
define internal void @asan.module_ctor() {
  call void @g()
  ret void
}
