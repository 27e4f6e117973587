// The player's own audio in Clip Studio through the real program and its loopback bridge: the
// import of a drum loop made by ffmpeg, its beats, its path, a file near the 30 MB limit (sent by
// Node and picked in the page), and the sentences that bad input gets, which leave nothing in the
// audio folder.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openMain } from './kit.mjs';

const program = process.env.BRENX_UI_APP;
const media = process.env.BRENX_UI_MEDIA;

// Made once with aevalsrc and kept in the build folder.
function made(name, expr, seconds, channels = 1) {
  const out = join(media, name);
  if (existsSync(out)) return out;
  mkdirSync(media, { recursive: true });
  const tmp = `${out}.${process.pid}.wav`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `aevalsrc='${expr}':s=44100:d=${seconds}`,
    '-ac', String(channels), '-c:a', 'pcm_s16le', tmp]);
  renameSync(tmp, out);
  return out;
}

// 120 BPM: a decaying 55 Hz kick on every beat, noise hats on the eighths and a noise floor.
function drumLoop() {
  const ph = 'mod(t,0.5)';
  const eighth = 'mod(t,0.25)';
  return made('drums-120.wav',
    `0.7*sin(2*PI*55*${ph})*exp(-${ph}*12)+0.15*(random(0)*2-1)*exp(-${eighth}*120)+0.02*(random(1)*2-1)`, 30);
}

// A 29 MB stereo tone: about 40.5 million characters of base64.
function bigTone() {
  return made('tone-29mb.wav', '0.3*sin(2*PI*220*t)', 172.4, 2);
}

const dataUrl = (file) => `data:audio/wav;base64,${readFileSync(file).toString('base64')}`;

describe('imported audio through the bridge', () => {
  let app;
  let audioDir;
  const stored = () => (existsSync(audioDir) ? readdirSync(audioDir).sort() : []);

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    assert.ok(media, 'BRENX_UI_MEDIA must name the media folder');
    app = await startProgram(program);
    audioDir = join(app.dataDir, 'studio', 'audio');
  });
  after(() => app?.stop());

  let song;

  test('a drum loop is stored, measured and its beats found', async () => {
    const music = await app.invoke('studio_import_audio', { name: 'My Song (Live).WAV', base64: dataUrl(drumLoop()) });
    assert.deepEqual(Object.keys(music), ['source', 'file', 'name', 'volume', 'beatGrid', 'bpm', 'dropMs',
      'durationMs', 'startOffsetMs', 'fadeIn', 'fadeOut', 'missing']);
    assert.equal(music.source, 'file');
    assert.equal(music.name, 'My Song (Live).WAV');
    assert.match(music.file, /^My-Song-Live-[0-9a-z]{6}\.wav$/);
    assert.equal(music.volume, 0.6);
    assert.equal(music.durationMs, 30000);
    assert.ok(Math.abs(music.bpm - 120) <= 1, `bpm ${music.bpm}`);
    assert.ok(music.beatGrid.length >= 55, `${music.beatGrid.length} beats`);
    assert.ok(music.beatGrid.includes(music.dropMs));
    assert.deepEqual(stored(), [music.file]);
    song = music;
  });

  test('its beats and its path are answered', async () => {
    const beats = await app.invoke('studio_detect_beats', { file: song.file });
    assert.deepEqual(Object.keys(beats), ['bpm', 'beatsMs', 'hitsMs', 'confidence', 'dropMs']);
    assert.equal(beats.bpm, song.bpm);
    assert.deepEqual(beats.beatsMs, song.beatGrid);
    assert.equal(beats.dropMs, song.dropMs);
    assert.ok(beats.hitsMs.length > 0);
    assert.equal(await app.invoke('studio_audio_path', { file: song.file }), join(audioDir, song.file));
  });

  test('a 29 MB file arrives whole', async () => {
    const file = bigTone();
    const base64 = dataUrl(file);
    assert.ok(base64.length > 40_000_000 && base64.length < 41_943_048, `${base64.length} characters`);
    const music = await app.invoke('studio_import_audio', { name: 'long tone.wav', base64 });
    assert.equal(statSync(join(audioDir, music.file)).size, statSync(file).size);
    assert.ok(Math.abs(music.durationMs - 172400) <= 1, `${music.durationMs} ms`);
  });

  // The page sends a picked file's base64 as bytes inside the arguments' text: the program reads
  // the same JSON, and the stored file is the picked one, byte for byte.
  test('a 29 MB file picked in the page arrives whole', async () => {
    const file = bigTone();
    const context = await launchBrowser(app.home);
    try {
      const { page } = await openMain(context, app);
      await page.evaluate(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.id = 'pick';
        input.hidden = true;
        document.body.append(input);
      });
      await page.setInputFiles('#pick', file);
      const music = await page.evaluate(() => window.__BRENX__.core.invokeFile('studio_import_audio',
        { name: 'picked tone.wav', base64: 'replaced' }, 'base64', document.getElementById('pick').files[0]));
      assert.equal(music.name, 'picked tone.wav');
      assert.ok(readFileSync(join(audioDir, music.file)).equals(readFileSync(file)), 'the stored bytes');
      assert.ok(Math.abs(music.durationMs - 172400) <= 1, `${music.durationMs} ms`);
    } finally {
      await context.close();
    }
  });

  test('bad input gets its sentence and leaves no file', async () => {
    const before = stored();
    const junk = Buffer.from('these bytes are no sound at all').toString('base64');
    const cases = [
      ['studio_import_audio', { name: 'notes.txt', base64: junk }, 'Clip Studio takes mp3, m4a, wav, ogg or aac files.'],
      ['studio_import_audio', { name: 'song.mp3', base64: junk }, 'That file has no sound ffmpeg can read.'],
      ['studio_import_audio', { name: 'song.mp3', base64: 'this is not base64!' }, 'That file could not be read.'],
      ['studio_import_audio', { name: 'song.mp3', base64: 'A'.repeat(41_943_049) }, 'That file is over 30 MB.'],
      ['studio_detect_beats', { file: 'notes.txt' }, 'That is not a Clip Studio track.'],
      ['studio_detect_beats', { file: 'gone-abc123.wav' }, 'That track is gone.'],
      ['studio_audio_path', { file: '../secret.wav' }, 'That is not a Clip Studio track.'],
      ['studio_audio_path', { file: 'gone-abc123.wav' }, 'That track is gone.'],
    ];
    for (const [cmd, args, message] of cases)
      await assert.rejects(app.invoke(cmd, args), { message }, `${cmd} ${args.name ?? args.file}`);
    assert.deepEqual(stored(), before);
  });
});
