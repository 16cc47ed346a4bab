; The commit the pass writes inline at each return: the thread's pending pair plus the locals;
; when there is fuel to charge, one compare-and-exchange of the budget and the signature side by
; side, retried while either changed since it was read, which leaves the signature as it was
; when the charge overdraws the budget; the report out of line only then (with the pair stored
; as a flush leaves it, and a return of its own, the report keeping every register but r11);
; with no fuel, one atomic XOR into the signature when there is one to add; then the pair
; cleared.

declare void @g()

; CHECK-DAG: @__vemt_module_fuel_remaining = external hidden global i64
; CHECK-DAG: @__vemt_module_runtime_signature = external hidden global i64

; The block's constant is read from a read-only copy, one per distinct value.
; CHECK-DAG: @[[CONSTANT:vemt.signature[.0-9]*]] = private unnamed_addr constant i64 7013026382677720913, align 8

; CHECK-LABEL: define i64 @leaf(
; CHECK: [[READ:%.*]] = load i64, i64* @[[CONSTANT]], align 8
; CHECK-NEXT: [[PENDING:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: [[FUEL:%.*]] = add i64 [[PENDING]], 3
; CHECK-NEXT: [[SIGNED:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: [[SIG:%.*]] = xor i64 [[SIGNED]], [[READ]]
; CHECK-NEXT: [[ANY:%.*]] = icmp sgt i64 [[FUEL]], 0
; CHECK-NEXT: br i1 [[ANY]], label %[[CHARGE:.*]], label %[[SIGN:.*]], !prof [[LIKELY:![0-9]+]]
; CHECK: [[CHARGE]]:
; CHECK-NEXT: [[BUDGET:%.*]] = load atomic i64, i64* @__vemt_module_fuel_remaining monotonic, align 8
; CHECK-NEXT: [[TOTAL:%.*]] = load atomic i64, i64* @__vemt_module_runtime_signature monotonic, align 8
; CHECK-NEXT: br label %[[EXCHANGE:.*]]
; CHECK: [[EXCHANGE]]:
; CHECK-NEXT: [[SEEN_BUDGET:%.*]] = phi i64 [ [[BUDGET]], %[[CHARGE]] ], [ [[NOW_BUDGET:%.*]], %[[EXCHANGE]] ]
; CHECK-NEXT: [[SEEN_TOTAL:%.*]] = phi i64 [ [[TOTAL]], %[[CHARGE]] ], [ [[NOW_TOTAL:%.*]], %[[EXCHANGE]] ]
; CHECK-NEXT: [[LEFT:%.*]] = sub i64 [[SEEN_BUDGET]], [[FUEL]]
; CHECK-NEXT: [[OUT:%.*]] = icmp slt i64 [[LEFT]], 0
; CHECK-NEXT: [[ADDED:%.*]] = select i1 [[OUT]], i64 0, i64 [[SIG]]
; CHECK-NEXT: [[NEW_TOTAL:%.*]] = xor i64 [[SEEN_TOTAL]], [[ADDED]]
; CHECK-NEXT: [[RESULT:%.*]] = call { i8, i64, i64, i64 } asm sideeffect "mov %rbx, $3\0A\09mov $4, %rbx\0A\09lock cmpxchg16b __vemt_module_fuel_remaining(%rip)\0A\09mov $3, %rbx", "={@ccz},={ax},={dx},=&r,r,{cx},1,2,~{memory},~{dirflag},~{fpsr},~{flags}"(i64 [[LEFT]], i64 [[NEW_TOTAL]], i64 [[SEEN_BUDGET]], i64 [[SEEN_TOTAL]])
; CHECK-NEXT: [[NOW_BUDGET]] = extractvalue { i8, i64, i64, i64 } [[RESULT]], 1
; CHECK-NEXT: [[NOW_TOTAL]] = extractvalue { i8, i64, i64, i64 } [[RESULT]], 2
; CHECK-NEXT: [[FLAG:%.*]] = extractvalue { i8, i64, i64, i64 } [[RESULT]], 0
; CHECK-NEXT: [[DONE:%.*]] = icmp ne i8 [[FLAG]], 0
; CHECK-NEXT: br i1 [[DONE]], label %[[CHARGED:.*]], label %[[EXCHANGE]], !prof [[LIKELY]]
; CHECK: [[CHARGED]]:
; CHECK-NEXT: br i1 [[OUT]], label %[[REPORT:.*]], label %[[END:.*]], !prof [[UNLIKELY:![0-9]+]]
; CHECK: [[REPORT]]:
; CHECK-NEXT: store i64 [[FUEL]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 [[SIG]], i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: call preserve_allcc void @__vemt_fuel_exhausted()
; CHECK-NEXT: ret i64 %b
; CHECK: [[SIGN]]:
; CHECK-NEXT: [[NONZERO:%.*]] = icmp ne i64 [[SIG]], 0
; CHECK-NEXT: br i1 [[NONZERO]], label %[[PUBLISH:.*]], label %[[END]], !prof [[LIKELY]]
; CHECK: [[PUBLISH]]:
; CHECK-NEXT: atomicrmw xor i64* @__vemt_module_runtime_signature, i64 [[SIG]] monotonic
; CHECK: [[END]]:
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: store i64 0, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: ret i64 %b
; CHECK-NOT: __commit_tls()
; MAP-LABEL: function leaf
; MAP-NEXT: block 0 3 61534656a3f2bf51
define i64 @leaf(i64 %x) {
  %a = mul i64 %x, 3
  %b = add i64 %a, 1
  ret i64 %b
}

; A function that entered nothing since its last call still commits what may be pending from
; an unwind: the thread's pair alone.
; CHECK-LABEL: define void @calls(
; CHECK: call void @g()
; CHECK-NEXT: [[PENDING:%.*]] = load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 0)
; CHECK-NEXT: load i64, i64* getelementptr inbounds ({ i64, i64, i64, i64, i64, i64 }, { i64, i64, i64, i64, i64, i64 }* @__vemt_thread_meters, i32 0, i32 1)
; CHECK-NEXT: icmp sgt i64 [[PENDING]], 0
define void @calls() {
  call void @g()
  ret void
}

; The report itself is runtime code and left alone.
; CHECK-LABEL: define preserve_allcc void @__vemt_fuel_exhausted(
; CHECK-NEXT: ret void
define preserve_allcc void @__vemt_fuel_exhausted() {
  ret void
}

; CHECK-DAG: [[LIKELY]] = !{!"branch_weights", i32 2000, i32 1}
; CHECK-DAG: [[UNLIKELY]] = !{!"branch_weights", i32 1, i32 2000}
