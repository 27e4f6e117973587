// Clip Studio's projects through the real program: saved, listed, opened and deleted in
// studio/projects of its data folder, checked against the clips of its library, and beat sync
// previewed against an imported track's beat grid, all over the loopback bridge.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, failure } from './kit.mjs';

const program = process.env.BRENX_UI_APP;

// A clip of the library as far as projects see it: the file and its sidecar.
function putClip(clips, name, durationMs) {
  const file = join(clips, name);
  writeFileSync(file, 'tiny mp4');
  const meta = {
    file, kind: 'manual', label: name, round: 0, map: null, agent: null, queue: null, match_id: '',
    created_ms: 1000, duration_ms: durationMs, bytes: 8, score: 0, kept: false, favorite: false,
    posted: false, post_url: null, kills: [], kills_exact: false, heads: [], kills_refined_ms: null,
    heads_checked: false, marks: [], marks_checked: false, width: null, height: null, edited_from: null,
  };
  writeFileSync(file.replace(/\.mp4$/, '.json'), JSON.stringify(meta, null, 2));
}

describe('Clip Studio projects in the data folder', () => {
  let app;
  let projects;
  const listing = () => (existsSync(projects) ? readdirSync(projects).sort() : []);

  before(async () => {
    assert.ok(program, 'BRENX_UI_APP must name the program');
    app = await startProgram(program);
    const clips = join(app.dataDir, 'clips');
    mkdirSync(clips, { recursive: true });
    putClip(clips, 'a.mp4', 10000);
    putClip(clips, 'b.mp4', 6000);
    const audio = join(app.dataDir, 'studio', 'audio');
    mkdirSync(audio, { recursive: true });
    writeFileSync(join(audio, 'song.mp3'), 'ID3 not really audio');
    projects = join(app.dataDir, 'studio', 'projects');
  });
  after(() => app?.stop());

  test('a new project is saved under a fresh id, and saved again in place', async () => {
    const saved = await app.invoke('studio_project_save', { project: {} });
    assert.equal(saved.name, 'Untitled project');
    assert.match(saved.id, /^p_[0-9a-z]{12}$/);
    const file = join(projects, `${saved.id}.json`);
    const text = readFileSync(file, 'utf8');
    assert.deepEqual(JSON.parse(text), saved);
    // The pretty form: two spaces a level, a member a line (floats keep their ".0").
    assert.ok(text.startsWith(`{\n  "version": 1,\n  "id": "${saved.id}",\n  "name": "Untitled project",\n`), text);
    assert.ok(text.includes('\n  "audio": {\n    "gameVolume": 1.0,\n'), text);

    const again = await app.invoke('studio_project_save', { project: { ...saved, name: 'Renamed' } });
    assert.equal(again.id, saved.id);
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).name, 'Renamed');
    assert.deepEqual(listing(), [`${saved.id}.json`]);

    const list = await app.invoke('studio_projects_list');
    assert.equal(list.length, 1);
    assert.deepEqual(list[0], {
      id: saved.id, name: 'Renamed', updatedMs: again.updatedMs, clipCount: 0, durationS: 0,
      aspect: '16:9', template: 'none', firstFile: null, missing: 0,
    });
    assert.deepEqual(await app.invoke('studio_project_get', { id: saved.id }), again);
  });

  test('a clip that is not in the library is marked missing and counted', async () => {
    const saved = await app.invoke('studio_project_save', {
      project: {
        name: 'With a gap',
        items: [{ file: 'gone.mp4', segments: [{ start: 0, end: 2 }] },
          { file: 'a.mp4', segments: [{ start: 0, end: 4 }] }],
      },
    });
    assert.deepEqual(saved.items.map((i) => [i.file, i.missing]), [['gone.mp4', true], ['a.mp4', false]]);
    const entry = (await app.invoke('studio_projects_list')).find((s) => s.id === saved.id);
    assert.equal(entry.missing, 1);
    assert.equal(entry.clipCount, 2);
    assert.equal(entry.firstFile, join(app.dataDir, 'clips', 'a.mp4'));
  });

  test('bad input gets its sentence and touches nothing', async () => {
    const before = listing();
    assert.equal(await failure(app.invoke('studio_project_get', { id: 'p_a/../b' })),
      'That is not a Clip Studio project.');
    assert.equal(await failure(app.invoke('studio_project_get', { id: 'p_nofile' })), 'That project is gone.');
    const unread = await failure(app.invoke('studio_project_save', { project: { items: [{}] } }));
    assert.match(unread, /^That project could not be read: .*file/);
    assert.deepEqual(listing(), before);

    const doomed = await app.invoke('studio_project_save', { project: { name: 'Doomed' } });
    assert.equal(await app.invoke('studio_project_delete', { id: doomed.id }), null);
    assert.equal(await app.invoke('studio_project_delete', { id: doomed.id }), null);
    assert.deepEqual(listing(), before);
  });

  test('the beat-sync preview moves the cut onto the beat and writes nothing', async () => {
    const project = {
      name: 'On the beat', transition: 'none', beatSync: true,
      items: [{ file: 'a.mp4', segments: [{ start: 0, end: 4 }] },
        { file: 'b.mp4', segments: [{ start: 0, end: 3 }] }],
      audio: { music: { source: 'file', file: 'song.mp3', name: 'Song', beatGrid: [4300, 9000] } },
    };
    const before = listing();
    const out = await app.invoke('studio_beat_sync_preview', { project });
    assert.equal(out.synced, true);
    assert.equal(out.cuts.length, 1);
    const [cut] = out.cuts;
    assert.deepEqual(Object.keys(cut), ['item', 'before', 'after', 'beat', 'synced']);
    assert.equal(cut.item, 1);
    assert.equal(cut.before, 4);
    assert.equal(cut.beat, 4.3);
    assert.equal(cut.synced, true);
    assert.ok(Math.abs(cut.after - 4.3) < 1e-6);
    assert.ok(Math.abs(out.project.items[0].segments[0].end - 4.3) < 1e-6);
    assert.deepEqual(listing(), before);

    // With only an id, the stored project is planned; the file stays as it was.
    const stored = await app.invoke('studio_project_save', { project });
    const file = join(projects, `${stored.id}.json`);
    const text = readFileSync(file, 'utf8');
    const byId = await app.invoke('studio_beat_sync_preview', { id: stored.id });
    assert.equal(byId.synced, true);
    assert.equal(byId.project.id, stored.id);
    assert.equal(byId.cuts[0].synced, true);
    assert.equal(readFileSync(file, 'utf8'), text);

    assert.equal(await failure(app.invoke('studio_beat_sync_preview', {})), 'No project to preview.');
  });
});
