// The Clip Studio workspace's arithmetic, imported from the shipped file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  completeProject, savedCopy, sameSavedContent, layoutProject, pieceAtOutput, fitZoom, openingZoom, zoomStep, rulerStep,
  effectLanes, bandTip, aspectFrame, newText, exportFileName, presetForAspect, stageWord, smoothEligible,
  previewFrom, syncMarker, syncLine, pushUndo, withCurve, songBarSpans, centredOffset,
} from '../../ui/studio-layout.js';

const near = (a, b, msg = '') => assert.ok(Math.abs(a - b) < 1e-9, `${msg}: ${a} != ${b}`);
const item = (len, more = {}) => ({ id: 'i_x', file: 'a.mp4', segments: [{ start: 0, end: len, speed: 1 }], ...more });
let n = 0;
const ids = (l) => `${l}_${(n += 1)}`;

test('opening completes what is absent and keeps what is there', () => {
  const p = completeProject({ items: [{ file: 'a.mp4', segments: [{ start: 1, end: 3, ramp: [{ t: 0, speed: 2 }] }] }],
    effects: [{ kind: 'punch', start: 0, end: 1 }], texts: [{ text: 'HI', start: 0, end: 1 }], audio: { gameVolume: 0.5 } }, ids);
  assert.equal(p.name, 'Untitled');
  assert.deepEqual([p.aspect, p.focusX, p.template, p.transition, p.look], ['16:9', 0.5, 'none', 'quickfade', 'none']);
  assert.deepEqual(p.items[0].segments[0], { start: 1, end: 3, speed: 1, ramp: [{ t: 0, speed: 2 }] });
  assert.equal(p.items[0].transition, null);
  assert.match(p.items[0].id, /^i_/);
  assert.deepEqual([p.effects[0].amount, p.effects[0].x, p.effects[0].y], [0.6, 0.5, 0.5]);
  assert.deepEqual(p.audio, { gameVolume: 0.5, music: null, duck: true });
  assert.deepEqual(p.branding, { outro: false, watermark: false });
  const t = p.texts[0];
  assert.deepEqual([t.style, t.x, t.y, t.size, t.anim], ['impact', 0.5, 0.15, 0.08, 'none']);
  // The saved copy drops the missing marks and nothing else.
  p.items[0].missing = true;
  assert.equal('missing' in savedCopy(p).items[0], false);
  assert.equal(p.items[0].missing, true);
});

test('items overlap at a join by the transition, at most a third of either item', () => {
  // Two one-second items with a fade overlap by a third of a second, not half of one.
  let lay = layoutProject(completeProject({ transition: 'fade', items: [item(1), item(1)] }));
  near(lay.items[1].start, 2 / 3, 'fade');
  near(lay.total, 5 / 3, 'total');
  // The last piece of an item hands over where the next starts.
  near(lay.items[0].pieces[0].end, 2 / 3, 'hand-over');
  lay = layoutProject(completeProject({ transition: 'quickfade', items: [item(4), item(3, { transition: 'whip' }), item(2)] }));
  assert.deepEqual(lay.items.map((r) => r.start), [0, 4, 6.75]);
  near(lay.total, 8.75, 'total');
  // Speed counts: a 2 s piece at 2× lasts 1 s.
  lay = layoutProject(completeProject({ transition: 'none', items: [{ file: 'a', segments: [{ start: 0, end: 2, speed: 2 }, { start: 5, end: 6, speed: 0.5 }] }] }));
  near(lay.total, 3, 'speeds');
  const at = pieceAtOutput(lay, 2);
  assert.equal(at.piece.index, 1);
  near(at.src, 5.5, 'source second');
  assert.equal(layoutProject(completeProject({})).total, 0);
});

test('zoom, ruler and effect lanes', () => {
  assert.equal(fitZoom(1000, 10), 46);
  assert.equal(fitZoom(1000, 1000), 2);
  assert.equal(fitZoom(1000, 1), 80);
  // A one-second item among long ones raises the opening zoom until it is 48 px wide.
  assert.equal(openingZoom(1000, 100, [1, 50, 49]), 48);
  assert.equal(openingZoom(1000, 100, [0.5, 99.5]), 60);
  assert.equal(zoomStep(190, true), 200);
  assert.equal(zoomStep(2.5, false), 2);
  assert.deepEqual([rulerStep(64), rulerStep(63), rulerStep(10), rulerStep(0.1)], [1, 2, 10, 120]);

  const fx = (kind, start, end) => ({ kind, start, end });
  const { band, pills } = effectLanes([fx('glow', 0, 10), fx('punch', 1, 2), fx('shake', 1.5, 3), fx('rgb', 1.6, 2),
    fx('flash', 1.7, 1.9), fx('blur', 2.5, 3)], 10);
  assert.deepEqual(band.map((f) => f.kind), ['glow']);
  // Three lanes at most; the fourth overlapping pill goes to the lane that frees first.
  assert.deepEqual(pills.map((p) => [p.fx.kind, p.lane]), [['punch', 0], ['shake', 1], ['rgb', 2], ['flash', 0], ['blur', 0]]);
  assert.equal(bandTip([fx('glow'), fx('vignette')]), 'Glow · Vignette — on the whole video. Open Effects to change them.');
});

test('texts, frames and the export names', () => {
  assert.deepEqual(newText('impact', 3, 10, 't_1'), { id: 't_1', text: 'YOUR TITLE', style: 'impact', start: 3, end: 5.5, x: 0.5, y: 0.16, size: 0.1, anim: 'none' });
  const lyric = newText('lyric', 9.8, 10, 't_2');
  assert.deepEqual([lyric.text, lyric.start, lyric.end, lyric.anim, lyric.y], ['WORD', 9.5, 10, 'slam', 0.45]);
  assert.deepEqual([newText('caption', 0, 10, 't').y, newText('tag', 0, 10, 't').text], [0.86, 'Your text']);
  const f = aspectFrame('9:16', 1);
  near(f.w, (9 / 16) / (16 / 9), 'width');
  near(f.left, 1 - f.w, 'left');
  assert.deepEqual(aspectFrame('16:9', 0.3), { w: 1, left: 0 });
  assert.equal(exportFileName('a/b:c'), 'a b c');
  assert.equal(exportFileName(' <|> '), 'Clip Studio');
  assert.equal(exportFileName('x\\\\y'), 'x y');
  assert.deepEqual([presetForAspect('16:9'), presetForAspect('1:1'), presetForAspect('?')], ['youtube', 'square', 'tiktok']);
  assert.deepEqual([stageWord(undefined), stageWord('rendering'), stageWord('smoothing slow-mo')], ['Starting', 'Rendering', 'smoothing slow-mo']);
});

test('renders: which projects smooth, where a preview starts, the beat-sync words', () => {
  assert.deepEqual([smoothEligible(130), smoothEligible(100), smoothEligible(0.4)], [false, true, false]);
  assert.deepEqual([previewFrom(0.4), previewFrom(5)], [0, 4]);
  assert.deepEqual(syncMarker({ item: 1, before: 3, after: 3.005, synced: true }),
    { at: 3.005, missed: false, tip: 'Cut into clip 2 is already on the beat.' });
  assert.equal(syncMarker({ item: 2, before: 3, after: 2.75, synced: true }).tip,
    'Cut into clip 3 moves 0.25 s earlier onto the beat when you export.');
  const missed = syncMarker({ item: 1, before: 3, after: 3, synced: false, reason: 'no-room' });
  assert.deepEqual([missed.at, missed.missed], [3, true]);
  assert.match(missed.tip, /^Every beat in reach/);
  assert.equal(syncMarker({ item: 1, before: 3, synced: false, reason: 'odd' }).tip, 'This cut stays where you put it.');
  const cuts = [{ synced: true }, { synced: false }, { synced: true }];
  assert.equal(syncLine({ beatSync: true, hasGrid: true, items: 4, cuts }),
    '2 of 3 cuts land on the beat when you export · 1 stays put (hover its marker on the lane for why)');
  assert.equal(syncLine({ beatSync: true, hasGrid: true, items: 1 }), 'Add a second clip and its cut lands on the beat.');
  assert.equal(syncLine({ beatSync: true, hasGrid: true, items: 2, waiting: true }), 'Checking where your cuts land…');
  assert.equal(syncLine({ beatSync: false, hasGrid: true, items: 2 }), 'Your cuts stay exactly where you put them.');
});

test('undo keeps the newest 100 changes', () => {
  const stack = [];
  for (let i = 0; i < 101; i += 1) pushUndo(stack, i);
  assert.equal(stack.length, 100);
  assert.equal(stack[0], 1);
});

test('the Speed tool\'s curve goes on every piece; a flat one leaves normal speed', () => {
  const segs = [{ start: 0, end: 1, speed: 2 }, { start: 1, end: 3, speed: 0.5, smooth: 'flow' }];
  const curve = [{ t: 0, speed: 1 }, { t: 0.5, speed: 0.3 }, { t: 1, speed: 1 }];
  const out = withCurve(segs, curve);
  assert.deepEqual(out.map((s) => [s.start, s.end, s.speed, s.smooth]), [[0, 1, 1, 'blend'], [1, 3, 1, 'flow']]);
  assert.deepEqual(out[0].ramp, curve);
  assert.notEqual(out[0].ramp, out[1].ramp);
  // Points dragged back onto the 1x line, or out of range and unsorted, are cleaned first.
  const flat = withCurve(out, [{ t: 0, speed: 1 }, { t: 0.5, speed: 1 }, { t: 1, speed: 1 }]);
  assert.deepEqual(flat.map((s) => [s.speed, 'ramp' in s]), [[1, false], [1, false]]);
  assert.deepEqual(withCurve([{ start: 0, end: 1, speed: 1 }], [{ t: 0.4, speed: 50 }, { t: 0.2, speed: -1 }])[0].ramp,
    [{ t: 0, speed: 0.1 }, { t: 0.2, speed: 0.1 }, { t: 0.4, speed: 10 }, { t: 1, speed: 10 }]);
});

test('the whole-song bar: the stretches the video uses, and the start a click centres', () => {
  const lib = (more) => ({ source: 'library', trackId: 'trk', durationMs: 60000, startOffsetMs: 0, ...more });
  const own = (more) => ({ source: 'file', file: 'a.mp3', durationMs: 10000, startOffsetMs: 0, ...more });
  const cases = [
    ['library from its start', lib(), 6, [[0, 0.1]]],
    ['library near its end stops at the end', lib({ startOffsetMs: 57000 }), 6, [[0.95, 1]]],
    ['an edited song marks its cuts', lib({ cuts: [[6000, 12000], [30000, 33000]] }), 9, [[0.1, 0.2], [0.5, 0.55]]],
    ['an own file wraps round to its start', own({ startOffsetMs: 8000 }), 3, [[0.8, 1], [0, 0.1]]],
    ['an own file shorter than the video is used whole', own(), 25, [[0, 1]]],
    ['no length, no bar', own({ durationMs: 0 }), 3, null],
  ];
  for (const [what, music, total, want] of cases) {
    const got = songBarSpans(music, total);
    if (want === null) { assert.equal(got, null, what); continue; }
    assert.equal(got.length, want.length, what);
    got.forEach(([a, b], i) => { near(a, want[i][0], `${what} from`); near(b, want[i][1], `${what} to`); });
  }
  // The video's middle goes where the click was, kept between 0 and a second before the end.
  assert.equal(centredOffset(lib(), 3.75, 0.5), 28125);
  assert.equal(centredOffset(lib(), 3.75, 0.01), 0);
  assert.equal(centredOffset(lib(), 3.75, 1), 58125);
  assert.equal(centredOffset(lib(), 0.5, 1), 59000);
  assert.equal(centredOffset(lib(), 100, 0.5), 0);
  assert.equal(centredOffset(own({ durationMs: 0 }), 3, 0.5), 0);
});

test('two stored copies hold the same work whatever their stamps, member order and left-out members', () => {
  const page = completeProject({ id: 'p_1', name: 'Eight', updatedMs: 5, transition: 'none',
    items: [{ id: 'i_1', file: 'a.mp4', segments: [{ start: 0, end: 1 }] }] }, ids);
  // As the program writes it back: its own stamps, its order of members, no empty or null members.
  const program = { version: 1, id: 'p_1', name: 'Eight', createdMs: 1, updatedMs: 9, aspect: '16:9', focusX: 0.5,
    template: 'none', transition: 'none', items: [{ id: 'i_1', file: 'a.mp4', segments: [{ speed: 1, end: 1, start: 0 }] }],
    texts: [], audio: { gameVolume: 1, duck: true }, look: 'none', branding: { watermark: false, outro: false } };
  const cases = [
    ['the same work', program, true],
    ['a missing mark', { ...program, items: [{ ...program.items[0], missing: true }] }, true],
    ['another name', { ...program, name: 'Seven' }, false],
    ['a piece moved', { ...program, items: [{ ...program.items[0], segments: [{ start: 0.5, end: 1, speed: 1 }] }] }, false],
    ['an item fewer', { ...program, items: [] }, false],
    ['music chosen', { ...program, audio: { gameVolume: 1, duck: true, music: { file: 'm.mp3' } } }, false],
  ];
  for (const [name, stored, same] of cases) assert.equal(sameSavedContent(stored, page), same, name);
});
